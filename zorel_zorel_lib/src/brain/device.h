// The device brain: answering a turn with the on-device model ("local_ask")
// and getting that model onto the machine ("local_load", with a watchdog
// that reports the download's growth as "model_progress" and restarts a
// stalled download up to five attempts in all; "local_model_cached").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <webview/app.h>
#include <rt/semaphore.h>
#include <zorel/inference/types.h>

#include "brain/turn.h"

namespace tamsin_agent {
class Tamsin;
}

namespace zorel_zorel_lib::brain {
using tamsin_agent::Tamsin;
}

namespace zorel_zorel_lib::brain::device {

namespace fs = std::filesystem;

// ---- the device turn.

// Device turns queue for the turn lock in the order their commands ran, even
// when their tasks start in another order. Managed state; thread-safe.
class TurnOrder {
 public:
  // Taken by the command, before the turn's task is started.
  std::uint64_t ticket();
  // Waits until every earlier ticket has its permit, takes the turn lock's
  // permit (blocking until it is free; none without a lock) and lets the
  // next ticket go. Every ticket taken must be queued exactly once.
  std::optional<rt::SemaphorePermit> queue(std::uint64_t ticket, TurnLock* lock);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// The command "local_ask": checks the message and the model, starts the
// turn's task and replies null at once.
[[nodiscard]] webview::Result<webview::Json> local_ask(const webview::AppHandle& app, const std::string& message);
// The turn's task: waits for the turn lock (in the command's place of the
// TurnOrder when it holds a ticket), answers, records, learns and emits
// "chat_reply" (unless the page abandoned the turn). Blocks.
void answer_turn(const webview::AppHandle& app, const std::shared_ptr<Tamsin>& agent, const std::string& question,
                 std::optional<std::uint64_t> ticket = std::nullopt);

// ---- the model load.

// The payload of "model_progress".
struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool reconnecting = false;
};
webview::Json to_json(const Progress& p);
// Emits "model_progress"; a refused event is logged as a warning.
void emit(const webview::AppHandle& app, const Progress& p);

// The expected size of a known GGUF repository (the whole id, exact), else 0.
std::uint64_t expected_size(std::string_view repo_id);
// $HF_HUB_CACHE/models--<id with "/" as "--">; nothing when the variable is
// unset.
std::optional<fs::path> model_cache_dir(std::string_view repo_id);
// Bytes of the regular files below `dir`; links and unreadable entries count
// 0. Never fails.
std::uint64_t dir_size(const fs::path& dir);
// True when the standard model is complete in the hub cache.
bool local_model_cached();

// The watchdog's clock: how often it measures, how long without growth is a
// stall (measured on `now`, the monotonic clock unless replaced), the pause
// after aborting a stalled attempt, and the attempts in all.
struct LoadTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration stall_after = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
  int attempts = 5;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// What one load fetches and how it is watched.
struct LoadPlan {
  zorel::GgufModelConfig preset;
  std::uint64_t expected = 0;
  std::optional<fs::path> cache_dir;
  LoadTiming timing;
  // The standard preset with its size and cache folder.
  static LoadPlan standard();
};

// The sampling settings every load gives the engine.
zorel::SamplingConfig load_sampling();

// Loads the plan's preset through the agent with the watchdog. Blocks until
// the load ends or the attempts are used up.
void load_with_retries(const webview::AppHandle& app, const std::shared_ptr<Tamsin>& agent,
                       const LoadPlan& plan = LoadPlan::standard());

// The command "local_load": starts load_with_retries unless a model is
// loaded; replies null.
webview::Json local_load(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::brain::device
