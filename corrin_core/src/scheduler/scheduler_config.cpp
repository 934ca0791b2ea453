#include "scheduler/scheduler_config.h"

#include "scheduler/default_scheduler.h"

namespace corrin_core {

SharedScheduler into_scheduler(SchedulerConfig config) {
  const auto& d = std::get<SchedulerConfig::DefaultScheduler>(config.value);
  return std::make_shared<Locked<Scheduler>>(std::make_unique<DefaultScheduler>(d.method));
}

}  // namespace corrin_core
