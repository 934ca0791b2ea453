// ChatEngine: the application's one handle on the on-device language model.
// It owns at most one loaded model with that model's sampling settings,
// system prompt and conversation history, and hands out the usage-telemetry
// client.
//
// Shared by reference (std::shared_ptr) between tasks; every operation may be
// called from any thread. The loaded model sits behind one lock whose waiters
// are served in arrival order; each operation holds it only while it reads or
// changes the model (a non-streaming answer holds it for the whole request).
//
// The model itself is reached through the ChatModel interface (chat_model.h):
// load_gguf_model() builds a model with the engine SDK and installs an
// adapter of it; set_loaded() installs any other implementation (tests use
// it for canned answers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/channel.h"
#include "zorel/inference/chat_model.h"
#include "zorel/inference/types.h"

namespace zorel {

namespace pulse {
class PulseClient;
class PulseCell;
}  // namespace pulse

// The system prompt first (when set), then `messages` in order; sampling
// from `sampling` with the top-k rule above.
ChatRequest build_request(const std::optional<std::string>& system_prompt,
                          const std::vector<ChatMessage>& messages, const SamplingConfig& sampling);

// A loaded model with its conversation.
struct LoadedModel {
  SamplingConfig sampling;
  std::vector<ChatMessage> history;  // oldest first
  LoadedModelConfig config;
  std::optional<std::string> system_prompt;
  std::shared_ptr<ChatModel> model;
};

// The answer of generate(): the text and the elapsed time as format_duration
// text.
struct GeneratedAnswer {
  std::string text;
  std::string elapsed;
};

// A mutex whose waiters acquire it in arrival order.
class FifoMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

class ChatEngine : public std::enable_shared_from_this<ChatEngine> {
 public:
  // Capacity of a reply's chunk stream: the reply waits while this many
  // chunks are unread.
  static constexpr std::size_t kStreamCapacity = 64;

  // Installs the process panic hook (once per process) and makes an engine
  // with no model. The application passes no app id.
  static std::shared_ptr<ChatEngine> with_app_id(std::optional<std::string> app_id);
  ~ChatEngine();

  const std::optional<std::string>& app_id() const { return app_id_; }
  const std::optional<std::string>& country() const { return country_; }

  // "ready" with the model's name, size note and history length, else
  // "unloaded".
  EngineInfo info();
  // Copies of the history, oldest first; empty without a model.
  std::vector<ChatMessage> history();
  // Appends to the history; dropped without a model.
  void push_history(ChatMessage message);
  // Empties the history and returns how many entries it held (0 without a
  // model).
  uint64_t clear_history();
  // Replaces the system prompt; dropped without a model.
  void set_system_prompt(std::string prompt);
  // Drops the model with its history and prompt; returns its display name,
  // nothing when none was loaded.
  std::optional<std::string> unload_model();
  // Answers `messages` without streaming and without touching the history;
  // sampling from the argument, else the loaded model's.
  InferenceResult<GeneratedAnswer> generate(const std::vector<ChatMessage>& messages,
                                            const std::optional<SamplingConfig>& sampling);

  // Repairs the model's hub-cache folder, builds and starts the model (its
  // files are downloaded when missing), and installs it in place of any
  // earlier model with an empty history, `system_prompt`, and `sampling` or,
  // when absent, temperature 0.7, top-p 0.95 and 512 new tokens (4096 for the
  // larger-context Qwen3 repositories). Records the load when telemetry is on
  // and returns only after that. Returns the build time, or BuildFailed (an
  // earlier model then stays loaded). Blocks the calling thread.
  InferenceResult<std::chrono::nanoseconds> load_gguf_model(GgufModelConfig config,
                                                            std::optional<SamplingConfig> sampling,
                                                            std::optional<std::string> system_prompt);

  // Answers `message` with the loaded model as a stream of chunks (capacity
  // kStreamCapacity) that ends with exactly one chunk marked done and then
  // closes; an engine failure ends the answer early and a request that
  // cannot be sent gives one done chunk whose finish reason begins with
  // "error: ". The answer is produced on a thread of its own; this returns
  // at once. When the answer ends, the message and the answer (trimmed) join
  // the history of whatever model is loaded then. Dropping the receiver
  // cancels the answer. NoModelLoaded without a model.
  InferenceResult<rt::Receiver<StreamChunk>> stream_message(std::string message);

  // The model load's seam: replaces any loaded model.
  void set_loaded(LoadedModel model);

  // The usage-telemetry client, or nothing; decided on the first call for
  // the engine's lifetime.
  const pulse::PulseClient* pulse();

 private:
  explicit ChatEngine(std::optional<std::string> app_id);

  // The body of one reply's thread.
  void run_stream(ChatRequest request, std::string message, const std::string& model_id,
                  const std::optional<pulse::PulseClient>& telemetry,
                  std::shared_ptr<ChatModel> model, rt::Sender<StreamChunk> tx);

  std::optional<std::string> app_id_;
  std::optional<std::string> country_;
  FifoMutex loaded_mutex_;
  std::optional<LoadedModel> loaded_;
  std::unique_ptr<pulse::PulseCell> pulse_;
};

// The process panic hook: an exception that escapes every handler (a panic
// nothing catches) is logged at error level, target "zorel", before the
// process ends. The first engine installs it; later calls do nothing.
void install_panic_hook_once();
// The hook's log line for a location and an escaped exception.
std::string panic_log_text(std::string_view location, std::exception_ptr payload);

}  // namespace zorel
