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
// The model itself is reached through the ChatModel interface below:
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
#include <variant>
#include <vector>

#include "rt/channel.h"
#include "zorel/inference/types.h"

namespace zorel {

namespace pulse {
class PulseClient;
class PulseCell;
}  // namespace pulse

// The settings of one chat request to the model.
struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;
  std::optional<double> top_p;
  uint64_t top_k = 1;  // the model's top_k, or 1 when it has none
  std::optional<double> min_p;
  std::optional<uint64_t> max_tokens;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  // Repetition penalty: always unset.
};

// The system prompt first (when set), then `messages` in order; sampling
// from `sampling` with the top-k rule above.
ChatRequest build_request(const std::optional<std::string>& system_prompt,
                          const std::vector<ChatMessage>& messages, const SamplingConfig& sampling);

// The final answer of a non-streaming request: the optional text of each
// choice, in order.
struct FinalAnswer {
  std::vector<std::optional<std::string>> choices;
};

// One response of a streamed chat request, as the model's engine sends it.
struct ModelResponse {
  struct ChunkChoice {
    std::optional<std::string> content;        // the delta's text
    std::optional<std::string> finish_reason;
  };
  // One streamed step; only its first choice is read.
  struct Chunk {
    std::vector<ChunkChoice> choices;
  };
  struct InternalError {
    std::string text;
  };
  struct ValidationError {
    std::string text;
  };
  // A failure of the model part-way through; the partial answer is not kept.
  struct ModelError {
    std::string message;
  };
  // The final answer.
  struct Done {};
  // Any other kind of response: ends the reply like Done.
  struct Other {};
  std::variant<Chunk, InternalError, ValidationError, ModelError, Done, Other> value;
};

// The responses of one streamed request, in the order the model sent them.
// Dropping it tells the model that nobody reads the answer any more.
class ChatResponseStream {
 public:
  virtual ~ChatResponseStream() = default;
  // Waits for the next response; nothing once the model has let go of the
  // request.
  virtual std::optional<ModelResponse> next() = 0;
};

// A running model as the chat engine drives it. Implementations must be
// thread-safe; dropping the last handle lets the model stop.
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // One non-streaming chat request; the error is the SDK error's text.
  virtual tl::expected<FinalAnswer, std::string> send_chat_request(const ChatRequest& request) = 0;
  // Sends one streamed chat request; the error (the request could not be
  // sent) is the SDK error's text.
  virtual tl::expected<std::unique_ptr<ChatResponseStream>, std::string> stream_chat_request(
      const ChatRequest& request) = 0;
};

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
