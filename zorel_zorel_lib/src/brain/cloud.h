// The cloud brain's answer: the request to the hosted chat-completions
// service, the reading of its server-sent-events stream and the tool calls
// the model streams instead of text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <chrono>
#include <nlohmann/json.hpp>
#include <webview/app.h>
#include <webview/result.h>
#include "brain/chat.h"
#include "brain/link.h"
#include "brain/turn.h"

namespace zorel_zorel_lib::brain::cloud {

// One fragment of a streamed tool call.
struct ToolPiece {
  std::uint64_t index = 0;
  std::optional<std::string> name;
  std::string arguments;
  bool operator==(const ToolPiece&) const = default;
};

// The meaning of one stream line.
struct SseDelta {
  enum class Kind { Text, ToolPieces, Finished, Done, Ignore };
  Kind kind = Kind::Ignore;
  std::string text;               // Text
  std::vector<ToolPiece> pieces;  // ToolPieces
};

[[nodiscard]] SseDelta sse_delta(std::string_view line);

// The tool calls of one ask, accumulated by index (ascending).
class StreamedCalls {
 public:
  void push(const std::vector<ToolPiece>& pieces);
  // The task of the first "delegate" call (by index) whose arguments give one.
  [[nodiscard]] std::optional<std::string> delegate_task() const;

 private:
  struct Call {
    std::string name, arguments;
  };
  std::map<std::uint64_t, Call> calls_;
};

// What reading one 2xx stream gave.
struct StreamResult {
  std::optional<std::string> delegate;  // a task for the cloud computer
  std::string answer;                   // the released text, trimmed
  bool finished = false;                // a finish reason came
};

// Reads a stream fed piece by piece: each text piece goes through a fresh
// scrubber, and what it releases goes to `on_delta` at once. Not thread-safe;
// one per ask.
class StreamReader {
 public:
  explicit StreamReader(std::function<void(const std::string&)> on_delta);
  ~StreamReader();
  // False once "[DONE]" has been read (the rest is to be dropped).
  bool push(std::string_view bytes);
  // The end of the stream (or of reading it): the outcome of the ask.
  StreamResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorel_zorel_lib::brain::cloud




namespace zorel_zorel_lib::brain::cloud {

// The result of one ask.
struct AskOutcome {
  enum class Kind { Answer, Delegate, Failed, ModelNotLoaded };
  Kind kind = Kind::Failed;
  std::string text;  // the answer, the task or the error
};

extern const char* const DELEGATE_INSTRUCTIONS;
std::string generic_ask_error();

// The request body of one ask, keys in their fixed order.
nlohmann::ordered_json request_body(const std::vector<nlohmann::ordered_json>& messages, bool delegate);

// One request to the chat-completions service; streamed text goes out as
// "chat_text_delta" events of `turn`. Blocks until the stream ends.
AskOutcome ask_cloud(const webview::AppHandle& app, const Turn& turn, const CloudBrain& brain,
                     const std::vector<nlohmann::ordered_json>& messages, bool delegate);
// ask_cloud, and once more after repairing the app's model list when the
// service says the model is not loaded. Never gives ModelNotLoaded.
AskOutcome ask_with_repair(const webview::AppHandle& app, const Turn& turn, const CloudBrain& brain,
                           const std::vector<nlohmann::ordered_json>& messages, bool delegate);
// Makes sure the brain's console app lists the cloud model.
[[nodiscard]] zorel_cloud_sdk::ConsoleResult<void> repair(const webview::AppHandle& app, const CloudBrain& brain);
// Records the turn (unless it failed) and emits "chat_reply".
void finish_turn(const webview::AppHandle& app, const Turn& turn, const webview::Result<std::string>& outcome,
                 const std::string& session, const std::string& message, std::chrono::steady_clock::time_point start,
                 bool record_question);
// "2.4s"
std::string duration_text(std::chrono::steady_clock::duration elapsed);

// The command "brain_cloud_ask": checks, then answers in the background.
[[nodiscard]] webview::Result<nlohmann::json> brain_cloud_ask(const webview::AppHandle& app, const std::string& message,
                                                              bool delegate);

}  // namespace zorel_zorel_lib::brain::cloud
