// The interface every tool-call text format implements, and the formats'
// names. Parsers hold no state: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corrin_core/tools.h"
#include "tools/grammar.h"

namespace corrin_core {

// The tool-call format of a chat template, in this order.
enum class ToolCallFormat : uint8_t { Qwen, Llama, Liquid, MistralNemo, Hunyuan, DeepSeek, Gemma4, Harmony };
const char* to_string(ToolCallFormat f);

class ToolFormatParser {
 public:
  virtual ~ToolFormatParser() = default;
  // The text (possibly a partial output) contains this format's opening marker.
  virtual bool could_be_tool_call(std::string_view text) const = 0;
  // None when this format recognises no tool call in the text; otherwise the
  // calls as JSON text: one call object or an array of them, each with a name
  // key and an arguments key.
  [[nodiscard]] virtual Result<std::optional<std::string>> parse(std::string_view text) const = 0;
  virtual ToolCallFormat format() const = 0;
  // The grammar that constrains the rest of a call once `text` has begun one.
  virtual std::optional<TopLevelGrammar> tool_call_grammar(std::span<const Tool> tools,
                                                           std::string_view text) const = 0;
  // The grammar that forces a call from the first token on.
  virtual TopLevelGrammar required_tool_call_grammar(std::span<const Tool> tools) const = 0;
};

}  // namespace corrin_core
