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
