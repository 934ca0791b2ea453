#include "tools/parsers/harmony.h"

#include <cstdio>

#include <utf8proc.h>

#include "tools/json_text.h"

namespace corrin_core {

namespace {

using nlohmann::ordered_json;

ordered_json arguments_schema(const Tool& t) {
  const auto strict = t.function.strict_parameters_schema();
  return strict ? to_ordered(*strict) : ordered_json{{"type", "object"}};
}

bool prints(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return cp == ' ';
    default:
      return true;
  }
}

}  // namespace

std::string harmony_recipient(std::string_view name) {
  if (name.starts_with("browser.") || name == "python") return std::string(name);
  return "functions." + std::string(name);
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8
      ++i;
      continue;
    }
    const std::string_view ch = text.substr(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (prints(cp)) {
      out += ch;
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

TopLevelGrammar harmony_required_tool_call_grammar(std::span<const Tool> tools, bool with_boundary) {
  std::vector<std::string> rules;
  std::string alternation;
  std::vector<SubGrammar> bodies;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string rule = "harmony_tool_" + std::to_string(i);
    const std::string body = "json_body_" + std::to_string(i);
    const std::string header = "commentary to=" + harmony_recipient(tools[i].function.name) + " ";
    rules.push_back(rule + ": <|channel|> " + quoted_literal(header) +
                    " <|constrain|> \"json\" <|message|> @" + body + " <|call|>");
    alternation += (i ? " | " : "") + rule;
    bodies.push_back(SubGrammar::from_json_schema(arguments_schema(tools[i]), body));
  }
  std::string lark = with_boundary
                         ? "start: <|end|> <|start|> \"assistant\" harmony_tool\nharmony_tool: " + alternation
                         : "start: " + alternation;
  lark += '\n';
  for (std::size_t i = 0; i < rules.size(); ++i) lark += (i ? "\n" : "") + rules[i];

  TopLevelGrammar g;
  g.grammars.push_back(SubGrammar::from_lark(std::move(lark)));
  for (auto& b : bodies) g.grammars.push_back(std::move(b));
  return g;
}

TopLevelGrammar tool_call_grammar_for_tool(const std::optional<std::string>& recipient,
                                           const std::vector<Tool>* tools) {
  ordered_json schema{{"type", "object"}};
  if (recipient && tools) {
    std::string_view name = *recipient;
    if (name.starts_with("functions.")) name.remove_prefix(10);
    for (const Tool& t : *tools) {
      if (t.function.name != name) continue;
      if (auto strict = t.function.strict_parameters_schema()) schema = to_ordered(*strict);
      break;
    }
  }
  TopLevelGrammar g;
  g.grammars.push_back(SubGrammar::from_json_schema(std::move(schema)));
  return g;
}

}  // namespace corrin_core
