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
// The model itself is reached through the ChatModel interface below: the
// model load adapts the engine SDK's running model to it and installs the
// result with set_loaded().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A running model as the chat engine drives it. Implementations must be
// thread-safe; dropping the last handle lets the model stop.
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // One non-streaming chat request; the error is the SDK error's text.
  virtual tl::expected<FinalAnswer, std::string> send_chat_request(const ChatRequest& request) = 0;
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

class ChatEngine {
 public:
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

  // The model load's seam: replaces any loaded model.
  void set_loaded(LoadedModel model);

  // The usage-telemetry client, or nothing; decided on the first call for
  // the engine's lifetime.
  const pulse::PulseClient* pulse();

 private:
  explicit ChatEngine(std::optional<std::string> app_id);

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
