// Shared records of tool calling: the tools a request offers, which of them
// the model may or must call, the calls read out of the model's text, and the
// call records that go back in responses.
//
// Tool, Function and CalledFunction belong with the tool-protocol client
// package; they live here until that package exists.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessra_core/error.h"

namespace corrin_core {

using tessra_core::Error;
using tessra_core::Result;

// The one tool type, written "function".
enum class ToolType { Function };
const char* to_string(ToolType t);

struct Function {
  std::optional<std::string> description;
  std::string name;  // calls are matched to tools by this name, byte for byte
  std::optional<std::map<std::string, nlohmann::json>> parameters;  // top-level schema keys
  std::optional<bool> strict;

  // The schema that constrains a strict tool's arguments: none unless strict
  // is set and true; the parameters as one JSON object; {"type":"object"}
  // (with a warning) when a strict tool has no parameters.
  std::optional<nlohmann::json> strict_parameters_schema() const;
};

struct Tool {
  ToolType type = ToolType::Function;
  Function function;
};

// A call as handed to a tool callback and carried in a call record.
struct CalledFunction {
  std::string name;
  std::string arguments;  // compact JSON text
};

// The hosted tools a choice can name.
enum class HostedToolKind { WebSearchPreview, CodeInterpreter, Shell };
// "web_search_preview", "code_interpreter", "shell".
const char* to_string(HostedToolKind k);

struct AllowedToolChoice {
  std::variant<std::string, HostedToolKind> value;  // a function name, or a hosted tool
};

// Which tools the model may or must call.
struct ToolChoice {
  struct None {};
  struct Auto {};
  struct Required {};
  struct AllowedTools {
    enum class Mode { Auto, Required } mode = Mode::Auto;
    std::vector<AllowedToolChoice> tools;
  };
  struct Hosted {
    HostedToolKind kind;
  };
  struct ToolDef {
    Tool tool;
  };
  struct FunctionName {
    std::string name;
  };
  std::variant<None, Auto, Required, AllowedTools, Hosted, ToolDef, FunctionName> value = Auto{};

  // Required, AllowedTools in Required mode, Hosted, a tool and a function
  // name demand a call; None, Auto and AllowedTools in Auto mode do not.
  bool is_call_required() const;
};

// Why reading call JSON failed; `unfinished` when the text ended inside a
// value, so that more output may still complete it.
struct CallReadError {
  Error error;
  bool unfinished = false;
};
template <class T>
using CallRead = tl::expected<T, CallReadError>;

// One call as read from the model's JSON.
struct CalledFunctionParameters {
  std::string name;
  nlohmann::json parameters;

  // Reads one call from a JSON value: an object with "name" or "function" and
  // "parameters" or "arguments" (other keys skipped), or a two-element array.
  [[nodiscard]] static Result<CalledFunctionParameters> from_json(const nlohmann::json& v);
  // Reads one call from text; anything but blanks after the value fails.
  [[nodiscard]] static Result<CalledFunctionParameters> parse(std::string_view text);
  // Reads a JSON array of calls from text, in order.
  [[nodiscard]] static Result<std::vector<CalledFunctionParameters>> parse_list(
      std::string_view text);
  // parse and parse_list, telling an unfinished text from a wrong one.
  [[nodiscard]] static CallRead<CalledFunctionParameters> read(std::string_view text);
  [[nodiscard]] static CallRead<std::vector<CalledFunctionParameters>> read_list(
      std::string_view text);
};

// The arguments reader: an object as it is; a string holding JSON text
// becomes the value it holds; anything else fails.
[[nodiscard]] Result<nlohmann::json> flexible_args(const nlohmann::json& v);

// One tool call reported in a response message.
struct ToolCallResponse {
  std::size_t index = 0;  // position among the calls read from one output
  std::string id;         // "call-" + a random version 4 UUID
  CalledFunction function;
};

// Call records for calls read from one output: indexes from 0, fresh ids,
// arguments as compact JSON (which fails for text that is not UTF-8).
[[nodiscard]] Result<std::vector<ToolCallResponse>> tool_call_responses(
    const std::vector<CalledFunctionParameters>& calls);

// A random version 4 UUID in hyphenated lower-case form.
std::string uuid_v4();

// Repairs the one malformation models commonly write: arguments given as a
// quoted object whose inner quotes are not escaped ("arguments":"{...}"}).
// Other text comes back unchanged.
std::string fix_broken_json(std::string_view text);

}  // namespace corrin_core
