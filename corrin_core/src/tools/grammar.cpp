#include "tools/grammar.h"

#include "tools/json_text.h"

namespace corrin_core {

namespace {

using nlohmann::ordered_json;

ordered_json object_type() { return ordered_json{{"type", "object"}}; }

ordered_json required_keys(std::string_view args) {
  return ordered_json::array({"name", std::string(args)});
}

}  // namespace

TopLevelGrammar build_json_format_grammar(std::string lark_text, std::span<const Tool> tools,
                                          std::string_view arguments_key, bool as_array) {
  const std::string args(arguments_key);
  bool any_strict = false;
  for (const Tool& t : tools) any_strict = any_strict || t.function.strict.value_or(false);

  ordered_json schema;
  if (any_strict) {
    ordered_json alternatives = ordered_json::array();
    for (const Tool& t : tools) {
      const auto strict = t.function.strict_parameters_schema();
      ordered_json properties = ordered_json::object();
      properties["name"] = ordered_json{{"const", t.function.name}};
      properties[args] = strict ? to_ordered(*strict) : object_type();
      ordered_json one = ordered_json::object();
      one["type"] = "object";
      one["properties"] = std::move(properties);
      one["required"] = required_keys(args);
      alternatives.push_back(std::move(one));
    }
    schema = ordered_json{{"anyOf", std::move(alternatives)}};
  } else {
    ordered_json names = ordered_json::array();
    for (const Tool& t : tools) names.push_back(t.function.name);
    ordered_json name = ordered_json::object();
    name["type"] = "string";
    name["enum"] = std::move(names);
    ordered_json properties = ordered_json::object();
    properties["name"] = std::move(name);
    properties[args] = object_type();
    schema = ordered_json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = required_keys(args);
  }
  if (as_array) {
    ordered_json list = ordered_json::object();
    list["type"] = "array";
    list["items"] = std::move(schema);
    list["minItems"] = 1;
    schema = std::move(list);
  }
  TopLevelGrammar g;
  g.grammars.push_back(SubGrammar::from_lark(std::move(lark_text)));
  g.grammars.push_back(SubGrammar::from_json_schema(std::move(schema), "json_body"));
  return g;
}

std::string lark_tool_name_alternatives(std::span<const Tool> tools) {
  std::string out;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) out += " | ";
    out += '"' + tools[i].function.name + '"';
  }
  return out;
}

}  // namespace corrin_core
