// The managed states the setup hook creates and the commands take by type.
// The conversation store, the memory store, the chat agent and the cloud
// jobs do their real work in their own modules; what is here is the part the
// shell, the account scope and the command table rely on: each state's
// folder, lock and lifetime.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace zorel_zorel_lib {

namespace fs = std::filesystem;

// The chat agent with its on-device chat engine; no model is loaded until
// the page asks for one.
struct TamsinState {
  std::mutex mutex;
};

// The user's running cloud-computer job, if any.
struct CloudState {
  std::mutex mutex;
  std::optional<std::string> job_id;
  // Takes the running job out of the state (stopping its follower).
  void stop();
};

// The conversation files of the current account scope (`sessions` inside it).
class Conversations {
 public:
  explicit Conversations(fs::path sessions) : folder_(std::move(sessions)) {}
  // Under the store's lock: forgets the open conversation and the ids not yet
  // written, and keeps its files in `sessions` inside `scope` from now on.
  void switch_to(const fs::path& scope);
  fs::path folder() const;
  // The id of the open conversation, making one up (a fresh version-7 UUID)
  // when none is open; `fresh` forces a new one.
  std::string active(bool fresh);

 private:
  mutable std::mutex mutex_;
  fs::path folder_;
  std::optional<std::string> active_;
  std::set<std::string> unwritten_;
};

// The memory notes of the current account scope (`memory` inside it).
class MemoryStore {
 public:
  MemoryStore(fs::path memory, std::size_t limit) : folder_(std::move(memory)), limit_(limit) {}
  void switch_to(const fs::path& scope);
  fs::path folder() const;
  std::size_t limit() const { return limit_; }

 private:
  mutable std::mutex mutex_;
  fs::path folder_;
  std::size_t limit_;
};

// One model turn at a time.
struct TurnLock {
  std::binary_semaphore permit{1};
};

// Conversations whose next device answer is dropped.
struct AbandonedTurns {
  std::mutex mutex;
  std::set<std::string> sessions;
};

// In-flight answer-speed measurements.
struct Telemetry {
  std::mutex mutex;
  std::map<std::string, nlohmann::json> in_flight;
};

// A version-7 (time-ordered) UUID in lower-case hyphenated form.
std::string uuid_v7();

}  // namespace zorel_zorel_lib
