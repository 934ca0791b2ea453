// The Qwen tool-call format: each call sits between "<tool_call>" and
// "</tool_call>", written either as a JSON call object or as XML-like
// elements:
//
//   <function=NAME>
//   <parameter=KEY>VALUE</parameter>
//   </function>
//
// The parser is stateless; its patterns are compiled once per process.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/format_parser.h"

namespace corrin_core {

// One call in XML form; written as {"name":...,"arguments":{...}} with the
// arguments in the order the model wrote them.
struct QwenToolCall {
  std::string name;
  nlohmann::ordered_json arguments;
};

class QwenParser final : public ToolFormatParser {
 public:
  bool could_be_tool_call(std::string_view text) const override;
  // XML calls of every frame as one array (JSON frames are then ignored); else
  // the JSON frames: one value alone, several as an array. A frame that is
  // neither XML nor JSON makes the whole output no call.
  [[nodiscard]] Result<std::optional<std::string>> parse(std::string_view text) const override;
  ToolCallFormat format() const override { return ToolCallFormat::Qwen; }
  std::optional<TopLevelGrammar> tool_call_grammar(std::span<const Tool> tools,
                                                   std::string_view text) const override;
  TopLevelGrammar required_tool_call_grammar(std::span<const Tool> tools) const override;
};

// The Lark grammar of a Qwen call (JSON or XML form) for the tools; with
// `required` it also writes the opening "<tool_call>" and closes with a literal
// "</tool_call>" instead of the special token.
std::string qwen_tool_call_lark(std::span<const Tool> tools, bool required);

// The text as a Lark string literal.
std::string lark_string(std::string_view text);

}  // namespace corrin_core
