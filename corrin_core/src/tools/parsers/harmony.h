// Grammars for models that write tool calls as Harmony messages:
//
//   <|channel|>commentary to=functions.NAME <|constrain|>json<|message|>{...}<|call|>
//
// Pure functions; they never fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corrin_core/tools.h"
#include "tools/grammar.h"

namespace corrin_core {

// Forces one tool-call message for one of the tools. With `with_boundary` the
// grammar first closes the current message and opens a new assistant one.
TopLevelGrammar harmony_required_tool_call_grammar(std::span<const Tool> tools, bool with_boundary);

// The arguments of the call to `recipient` (with or without the "functions."
// prefix): the tool's strict schema, or any object.
TopLevelGrammar tool_call_grammar_for_tool(const std::optional<std::string>& recipient,
                                           const std::vector<Tool>* tools);

// The recipient a tool is called by: "browser.*" and "python" as they are,
// every other name under "functions.".
std::string harmony_recipient(std::string_view tool_name);

// The text as a quoted literal: backslash and double quote escaped, \t \r \n
// and \0 by name, other characters that do not print as \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace corrin_core
