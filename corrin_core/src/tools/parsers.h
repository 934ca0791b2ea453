// The tool-call text formats of the model families: the interface every
// format implements, the registry of formats, and the functions that turn a
// model output into call text and content whatever its format.
//
// The registry is built once on first use and then only read; parsers hold no
// state, so everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corrin_core/tools.h"
#include "tools/format_parser.h"
#include "tools/grammar.h"

namespace corrin_core {

using ParserList = std::span<const std::shared_ptr<const ToolFormatParser>>;

// The registered parsers in the order that decides which format wins.
ParserList parsers();

// The text outside the calls of `format`: for formats with a start and an end
// marker, what lies outside each framed call (from an unclosed start marker
// on, nothing); for formats whose marker begins the calls, the text before it;
// for Harmony, the whole text.
std::string content_outside_calls(ToolCallFormat format, std::string_view text);

// The first parser (in list order) that recognises calls: (its call text, the
// content outside them). None when no parser does; a parser's error at once.
[[nodiscard]] Result<std::optional<std::pair<std::string, std::string>>>
extract_model_specific_message(std::string_view text, ParserList list = parsers());

// The call text of the first parser that recognises calls, or the text itself.
[[nodiscard]] Result<std::string> process_model_specific_message(std::string_view text,
                                                                 ParserList list = parsers());

// The continuation grammar of the first parser that claims `text` as the
// start of a call; none when no parser claims it.
std::optional<TopLevelGrammar> build_tool_call_grammar(std::string_view text,
                                                       std::span<const Tool> tools,
                                                       ParserList list = parsers());

// The grammar that forces a call in `format`; without a format (or for a
// format with no registered parser yet) the Qwen form.
TopLevelGrammar build_required_tool_call_grammar(std::optional<ToolCallFormat> format,
                                                 std::span<const Tool> tools);

}  // namespace corrin_core
