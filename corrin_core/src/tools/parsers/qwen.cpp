#include "tools/parsers/qwen.h"

#include <algorithm>
#include <set>
#include <vector>

#include "sequence/utf8.h"
#include "tools/json_text.h"
#include "tools/regex.h"

namespace corrin_core {

namespace {

using nlohmann::ordered_json;

struct Patterns {
  Regex call{R"((?s)<tool_call>(?P<inner>.*?)</tool_call>)"};
  Regex function{R"((?s)<function=(?P<name>[^>\n]+)>\s*(?P<body>.*?)\s*</function>)"};
  Regex parameter{R"((?s)<parameter=(?P<key>[^>\n]+)>\s*(?P<value>.*?)\s*</parameter>)"};
  std::size_t inner = call.group_index("inner");
  std::size_t name = function.group_index("name");
  std::size_t body = function.group_index("body");
  std::size_t key = parameter.group_index("key");
  std::size_t value = parameter.group_index("value");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A parameter's value: empty text is the empty string, JSON text its value,
// anything else the text as a string.
ordered_json parameter_value(std::string_view text) {
  if (text.empty()) return "";
  if (auto v = read_ordered_json(text)) return std::move(*v);
  return std::string(text);
}

const char* kGenericRules =
    "qwen_xml_generic_function: \"<function=\" /[a-zA-Z_][a-zA-Z0-9_]*/ \">\" \"\\n\"? "
    "qwen_xml_generic_params \"</function>\"\n"
    "qwen_xml_generic_params: (qwen_xml_generic_param \"\\n\"?)*\n"
    "qwen_xml_generic_param: \"<parameter=\" /[a-zA-Z_][a-zA-Z0-9_]*/ \">\" \"\\n\"? xml_param_value "
    "\"</parameter>\"";

}  // namespace

bool QwenParser::could_be_tool_call(std::string_view text) const {
  return text.find("<tool_call>") != std::string_view::npos;
}

Result<std::optional<std::string>> QwenParser::parse(std::string_view text) const {
  const Patterns& p = patterns();
  const auto frames = TRY(p.call.find_all(text));
  if (frames.empty()) return std::nullopt;

  std::vector<QwenToolCall> xml_calls;
  std::vector<ordered_json> json_values;
  for (const auto& frame : frames) {
    const std::string_view inner = trim(frame.group(text, p.inner));
    if (inner.empty()) continue;
    std::vector<QwenToolCall> calls;
    for (const auto& f : TRY(p.function.find_all(inner))) {
      QwenToolCall call{std::string(trim(f.group(inner, p.name))), ordered_json::object()};
      const std::string_view body = f.group(inner, p.body);
      for (const auto& param : TRY(p.parameter.find_all(body))) {
        // A key given twice keeps its first place and takes the later value.
        call.arguments[std::string(trim(param.group(body, p.key)))] =
            parameter_value(trim(param.group(body, p.value)));
      }
      calls.push_back(std::move(call));
    }
    if (!calls.empty()) {
      std::move(calls.begin(), calls.end(), std::back_inserter(xml_calls));
      continue;
    }
    auto value = read_ordered_json(inner);
    if (!value) return std::nullopt;  // not a call after all: the output is text
    json_values.push_back(std::move(*value));
  }

  if (!xml_calls.empty()) {
    ordered_json list = ordered_json::array();
    for (auto& c : xml_calls) {
      ordered_json o = ordered_json::object();
      o["name"] = std::move(c.name);
      o["arguments"] = std::move(c.arguments);
      list.push_back(std::move(o));
    }
    return TRY(write_json(list));
  }
  if (json_values.empty()) return std::nullopt;
  if (json_values.size() == 1) return TRY(write_json(json_values.front()));
  ordered_json list = ordered_json::array();
  for (auto& v : json_values) list.push_back(std::move(v));
  return TRY(write_json(list));
}

std::optional<TopLevelGrammar> QwenParser::tool_call_grammar(std::span<const Tool> tools,
                                                             std::string_view) const {
  return build_json_format_grammar(qwen_tool_call_lark(tools, false), tools, "arguments", false);
}

TopLevelGrammar QwenParser::required_tool_call_grammar(std::span<const Tool> tools) const {
  return build_json_format_grammar(qwen_tool_call_lark(tools, true), tools, "arguments", false);
}

std::string lark_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string qwen_tool_call_lark(std::span<const Tool> tools, bool required) {
  std::vector<std::string> rules, alternatives;
  bool generic = tools.empty();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Function& fn = tools[i].function;
    const std::string tool_rule = "qwen_xml_tool_" + std::to_string(i);
    const std::string args_rule = "qwen_xml_args_" + std::to_string(i);

    const nlohmann::json* properties = nullptr;
    if (fn.parameters && !fn.parameters->empty()) {
      const auto it = fn.parameters->find("properties");
      if (it != fn.parameters->end() && it->second.is_object()) properties = &it->second;
    }
    if (properties) {
      std::vector<std::string> keys;
      for (const auto& [k, _] : properties->items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::set<std::string> required_keys;
      if (const auto it = fn.parameters->find("required");
          it != fn.parameters->end() && it->second.is_array())
        for (const auto& r : it->second)
          if (r.is_string()) required_keys.insert(r.get<std::string>());

      std::vector<std::string> first, rest;
      for (std::size_t j = 0; j < keys.size(); ++j) {
        const std::string arg_rule = "qwen_xml_arg_" + std::to_string(i) + "_" + std::to_string(j);
        rules.push_back(arg_rule + ": " + lark_string("<parameter=" + keys[j] + ">") +
                        " \"\\n\"? xml_param_value \"</parameter>\" \"\\n\"?");
        if (required_keys.count(keys[j]))
          first.push_back(arg_rule);
        else
          rest.push_back(arg_rule + "?");
      }
      first.insert(first.end(), rest.begin(), rest.end());
      std::string line = args_rule + ":";
      if (!first.empty()) {
        line += ' ';
        for (std::size_t k = 0; k < first.size(); ++k) line += (k ? " " : "") + first[k];
      }
      rules.push_back(std::move(line));
    } else {
      rules.push_back(args_rule + ": qwen_xml_generic_params");
      generic = true;
    }
    rules.push_back(tool_rule + ": " + lark_string("<function=" + fn.name + ">") + " \"\\n\"? " +
                    args_rule + " \"</function>\"");
    alternatives.push_back(tool_rule);
  }
  if (tools.empty()) {
    rules.push_back("xml_function: qwen_xml_generic_function");
  } else {
    std::string line = "xml_function: ";
    for (std::size_t k = 0; k < alternatives.size(); ++k) line += (k ? " | " : "") + alternatives[k];
    rules.push_back(std::move(line));
  }

  const char* close = required ? "\"</tool_call>\"" : "</tool_call>";
  std::string out;
  out += required ? "start: \"<tool_call>\" (json_call | xml_call)\n" : "start: json_call | xml_call\n";
  out += std::string("json_call: @json_body ") + close + "\n";
  out += std::string("xml_call: \"\\n\"? xml_function (\"\\n\"? xml_function)* \"\\n\"? ") + close + "\n";
  for (const auto& r : rules) out += r + "\n";
  out += "xml_param_value: (xml_param_text | xml_param_lt)*\n";
  out += "xml_param_text: /[^<]+/\n";
  out += "xml_param_lt: \"<\" /[^\\/]/\n";
  if (generic) out += kGenericRules;
  return out;
}

}  // namespace corrin_core
