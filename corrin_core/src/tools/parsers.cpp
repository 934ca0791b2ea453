#include "tools/parsers.h"

#include <vector>

#include "tools/parsers/harmony.h"
#include "tools/parsers/qwen.h"

namespace corrin_core {

namespace {

// The frame markers of a format whose calls sit between a start and an end
// marker.
struct Frame {
  std::string_view start, end;
};

std::optional<Frame> frame_of(ToolCallFormat f) {
  switch (f) {
    case ToolCallFormat::Qwen: return Frame{"<tool_call>", "</tool_call>"};
    case ToolCallFormat::Liquid: return Frame{"<|tool_call_start|>", "<|tool_call_end|>"};
    case ToolCallFormat::Hunyuan: return Frame{"<tool_calls>", "</tool_calls>"};
    case ToolCallFormat::DeepSeek:
      return Frame{"<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>",
                   "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>"};
    case ToolCallFormat::Gemma4: return Frame{"<|tool_call>", "<tool_call|>"};
    default: return std::nullopt;
  }
}

// Where the DeepSeek arguments fence opens; before it no grammar applies.
constexpr std::string_view kDeepSeekFence = "```json\n";

}  // namespace


ParserList parsers() {
  // Registry order decides which format wins when several could match; the
  // other families' formats join here, in their places before and after Qwen.
  static const std::vector<std::shared_ptr<const ToolFormatParser>> registry = {
      std::make_shared<const QwenParser>(),
  };
  return registry;
}

std::string content_outside_calls(ToolCallFormat format, std::string_view text) {
  if (format == ToolCallFormat::Harmony) return std::string(text);
  if (format == ToolCallFormat::Llama || format == ToolCallFormat::MistralNemo) {
    const std::string_view marker = format == ToolCallFormat::Llama ? "<|python_tag|>" : "[TOOL_CALLS]";
    return std::string(text.substr(0, text.find(marker)));
  }
  const Frame frame = *frame_of(format);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find(frame.start, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    const std::size_t end = text.find(frame.end, start + frame.start.size());
    if (end == std::string_view::npos) break;  // an unclosed call: nothing after it is content
    pos = end + frame.end.size();
  }
  return out;
}

Result<std::optional<std::pair<std::string, std::string>>> extract_model_specific_message(
    std::string_view text, ParserList list) {
  for (const auto& p : list) {
    std::optional<std::string> calls = TRY(p->parse(text));
    if (calls) return std::pair{std::move(*calls), content_outside_calls(p->format(), text)};
  }
  return std::nullopt;
}

Result<std::string> process_model_specific_message(std::string_view text, ParserList list) {
  for (const auto& p : list) {
    std::optional<std::string> calls = TRY(p->parse(text));
    if (calls) return std::move(*calls);
  }
  return std::string(text);
}

std::optional<TopLevelGrammar> build_tool_call_grammar(std::string_view text,
                                                       std::span<const Tool> tools, ParserList list) {
  for (const auto& p : list) {
    if (!p->could_be_tool_call(text)) continue;
    if (p->format() == ToolCallFormat::DeepSeek && text.find(kDeepSeekFence) == std::string_view::npos)
      return std::nullopt;
    return p->tool_call_grammar(tools, text);
  }
  return std::nullopt;
}

TopLevelGrammar build_required_tool_call_grammar(std::optional<ToolCallFormat> format,
                                                 std::span<const Tool> tools) {
  if (format == ToolCallFormat::Harmony) return harmony_required_tool_call_grammar(tools, false);
  if (format)
    for (const auto& p : parsers())
      if (p->format() == *format) return p->required_tool_call_grammar(tools);
  return build_json_format_grammar(qwen_tool_call_lark(tools, true), tools, "arguments", false);
}

}  // namespace corrin_core
