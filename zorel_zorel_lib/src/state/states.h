// The managed states the setup hook creates and the commands take by type.
// The chat agent and the cloud jobs do their real work in their own modules;
// what is here is the part the shell, the account scope and the command
// table rely on: each state's lock and lifetime.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <rt/cancel.h>
#include <tamsin_agent_shell/commands.h>

#include "brain/memory.h"
#include "brain/sessions.h"
#include "brain/telemetry.h"
#include "brain/turn.h"

namespace zorel_zorel_lib {

namespace fs = std::filesystem;

// The one chat agent is the agent's shell binding's.
using tamsin_agent_shell::TamsinState;

// The user's running cloud-computer job, if any.
// The one cloud-computer job being followed: its id and the token that
// aborts its event task.
struct RunningJob {
  std::string job_id;
  rt::CancelToken abort;
};

struct CloudState {
  std::mutex mutex;
  std::optional<RunningJob> running;
  // Takes the running job out of the state and aborts its event task (after
  // the lock is released).
  void stop();
};

// The conversation store, the memory store, the turn lock, the abandoned
// turns and the answer-speed table are the brain's (brain/*.h).
using brain::AbandonedTurns;
using brain::Conversations;
using brain::MemoryStore;
using brain::Telemetry;
using brain::TurnLock;

// A version-7 (time-ordered) UUID in lower-case hyphenated form.
std::string uuid_v7();

}  // namespace zorel_zorel_lib
