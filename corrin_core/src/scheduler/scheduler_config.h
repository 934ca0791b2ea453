// The scheduler settings and the scheduler they build; the paged variant
// joins this list together with the paged scheduler.
#pragma once

#include <variant>

#include "scheduler/scheduler.h"

namespace corrin_core {

// The scheduler settings; the paged variant joins with the paged scheduler.
struct SchedulerConfig {
  struct DefaultScheduler {
    SchedulingMethod method;
  };
  std::variant<DefaultScheduler> value;
};

// The scheduler a configuration asks for, shared behind its lock. Never fails.
SharedScheduler into_scheduler(SchedulerConfig config);

}  // namespace corrin_core
