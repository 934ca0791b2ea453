#include "tools/parsers/qwen.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corrin_core {
namespace {

using nlohmann::json;
using testing::unwrap;

Tool tool(std::string name, std::optional<json> parameters = std::nullopt) {
  Tool t;
  t.function.name = std::move(name);
  if (parameters) {
    std::map<std::string, json> m;
    for (const auto& [k, v] : parameters->items()) m[k] = v;
    t.function.parameters = std::move(m);
  }
  return t;
}

TEST(QwenParser, ModelOutputs) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> calls;  // none: no tool call
  };
  const std::vector<Case> cases = {
      {"plain text", "The weather is fine.", std::nullopt},
      {"one JSON call, rewritten compactly",
       "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
       R"({"name":"get_weather","arguments":{"city":"Paris"}})"},
      {"text around a call is not part of the calls",
       "Let me check.\n<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call> done",
       R"({"name":"f","arguments":{}})"},
      {"two JSON calls become an array",
       "<tool_call>{\"name\":\"a\",\"arguments\":{\"x\":1}}</tool_call>\n"
       "<tool_call>{\"name\":\"b\",\"arguments\":{}}</tool_call>",
       R"([{"name":"a","arguments":{"x":1}},{"name":"b","arguments":{}}])"},
      {"keys keep the order the model wrote",
       "<tool_call>{\"name\":\"f\",\"arguments\":{\"z\":1,\"a\":2}}</tool_call>",
       R"({"name":"f","arguments":{"z":1,"a":2}})"},
      {"an unfinished call is no call yet", "<tool_call>{\"name\":\"get_weather\",\"argu", std::nullopt},
      {"an opening marker alone is no call yet", "Sure. <tool_call>", std::nullopt},
      {"XML form: strings, numbers and trimming",
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
       "<parameter=days>3</parameter>\n</function>\n</tool_call>",
       R"([{"name":"get_weather","arguments":{"city":"Paris","days":3}}])"},
      {"XML values read as JSON when they are JSON",
       "<tool_call><function=f><parameter=a>true</parameter><parameter=b>\"x\"</parameter>"
       "<parameter=c>[1,2]</parameter><parameter=d></parameter><parameter=e>{\"k\":</parameter>"
       "</function></tool_call>",
       R"([{"name":"f","arguments":{"a":true,"b":"x","c":[1,2],"d":"","e":"{\"k\":"}}])"},
      {"a key given twice keeps its place and takes the later value",
       "<tool_call><function=f><parameter=a>1</parameter><parameter=b>2</parameter>"
       "<parameter=a>3</parameter></function></tool_call>",
       R"([{"name":"f","arguments":{"a":3,"b":2}}])"},
      {"a function name is trimmed",
       "<tool_call><function= f >\n</function></tool_call>", R"([{"name":"f","arguments":{}}])"},
      {"several functions in one frame",
       "<tool_call><function=a></function>\n<function=b><parameter=k>v</parameter></function></tool_call>",
       R"([{"name":"a","arguments":{}},{"name":"b","arguments":{"k":"v"}}])"},
      {"an XML frame wins over a JSON frame",
       "<tool_call>{\"name\":\"j\",\"arguments\":{}}</tool_call><tool_call><function=x></function></tool_call>",
       R"([{"name":"x","arguments":{}}])"},
      {"one malformed JSON frame makes the whole output text",
       "<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call><tool_call>{\"name\": oops}</tool_call>",
       std::nullopt},
      {"an empty frame is skipped", "<tool_call>  </tool_call>", std::nullopt},
      {"an empty frame beside a call",
       "<tool_call></tool_call><tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>",
       R"({"name":"f","arguments":{}})"},
      {"any JSON value is passed on", "<tool_call>42</tool_call>", "42"},
      {"a name holding a line feed cannot match, so the frame is read as JSON",
       "<tool_call><function=a\nb></function></tool_call>", std::nullopt},
      {"a function without its closing tag is read as JSON",
       "<tool_call><function=f><parameter=a>1</parameter></tool_call>", std::nullopt},
      {"nesting beyond the limit is not JSON",
       "<tool_call>" + std::string(200, '[') + std::string(200, ']') + "</tool_call>", std::nullopt},
  };
  const QwenParser p;
  for (const auto& c : cases) {
    EXPECT_EQ(unwrap(p.parse(c.output)), c.calls) << c.name;
  }
}

TEST(QwenParser, ClaimsItsOpeningMarker) {
  const QwenParser p;
  EXPECT_TRUE(p.could_be_tool_call("x <tool_call>"));
  EXPECT_FALSE(p.could_be_tool_call("x <tool_call"));
  EXPECT_EQ(p.format(), ToolCallFormat::Qwen);
}

TEST(QwenParser, ACallStreamedInPiecesIsRecognisedOnlyWhenComplete) {
  const std::string full =
      "Checking.<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
      "</function>\n</tool_call>";
  const QwenParser p;
  std::string so_far;
  for (std::size_t i = 0; i < full.size(); i += 7) {
    so_far = full.substr(0, std::min(full.size(), i + 7));
    const auto calls = unwrap(p.parse(so_far));
    if (so_far.size() < full.size())
      EXPECT_FALSE(calls) << so_far;
    else
      EXPECT_EQ(calls, R"([{"name":"get_weather","arguments":{"city":"Paris"}}])");
  }
}

TEST(QwenParser, TextThatIsNotUtf8GivesAnErrorOrNoCallNeverACrash) {
  const QwenParser p;
  // Invalid bytes cannot be part of a match.
  EXPECT_FALSE(unwrap(p.parse("<tool_call>\xFF{\"name\":\"f\"}</tool_call>")));
  // Outside the frame they do not matter.
  EXPECT_EQ(unwrap(p.parse("\xC3(<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>\xFF")),
            R"({"name":"f","arguments":{}})");
}

TEST(QwenLark, LarkStringEscapes) {
  EXPECT_EQ(lark_string("a\\b\"c\nd"), "\"a\\\\b\\\"c\\nd\"");
}

TEST(QwenLark, ToolWithPropertiesGetsOneRulePerKey) {
  const Tool t = tool("get_weather", json::parse(R"({"type":"object",
      "properties":{"unit":{"type":"string"},"city":{"type":"string"}},"required":["city"]})"));
  const std::vector<Tool> tools{t};
  EXPECT_EQ(qwen_tool_call_lark(tools, false),
            "start: json_call | xml_call\n"
            "json_call: @json_body </tool_call>\n"
            "xml_call: \"\\n\"? xml_function (\"\\n\"? xml_function)* \"\\n\"? </tool_call>\n"
            "qwen_xml_arg_0_0: \"<parameter=city>\" \"\\n\"? xml_param_value \"</parameter>\" \"\\n\"?\n"
            "qwen_xml_arg_0_1: \"<parameter=unit>\" \"\\n\"? xml_param_value \"</parameter>\" \"\\n\"?\n"
            "qwen_xml_args_0: qwen_xml_arg_0_0 qwen_xml_arg_0_1?\n"
            "qwen_xml_tool_0: \"<function=get_weather>\" \"\\n\"? qwen_xml_args_0 \"</function>\"\n"
            "xml_function: qwen_xml_tool_0\n"
            "xml_param_value: (xml_param_text | xml_param_lt)*\n"
            "xml_param_text: /[^<]+/\n"
            "xml_param_lt: \"<\" /[^\\/]/\n");
}

TEST(QwenLark, RequiredFormWritesTheOpeningAndQuotesTheClosing) {
  const std::string lark = qwen_tool_call_lark({}, true);
  EXPECT_TRUE(lark.starts_with("start: \"<tool_call>\" (json_call | xml_call)\n"
                               "json_call: @json_body \"</tool_call>\"\n"
                               "xml_call: \"\\n\"? xml_function (\"\\n\"? xml_function)* \"\\n\"? \"</tool_call>\"\n"
                               "xml_function: qwen_xml_generic_function\n"))
      << lark;
  EXPECT_TRUE(lark.ends_with("qwen_xml_generic_param: \"<parameter=\" /[a-zA-Z_][a-zA-Z0-9_]*/ \">\" \"\\n\"? "
                             "xml_param_value \"</parameter>\""))
      << lark;
}

TEST(QwenLark, ArgumentRulesByCase) {
  struct Case {
    const char* name;
    std::optional<json> parameters;
    std::string args_line;
    bool generic_rules;
  };
  const std::vector<Case> cases = {
      {"no parameters", std::nullopt, "qwen_xml_args_0: qwen_xml_generic_params", true},
      {"empty parameters", json::object(), "qwen_xml_args_0: qwen_xml_generic_params", true},
      {"properties not an object", json{{"properties", json::array()}},
       "qwen_xml_args_0: qwen_xml_generic_params", true},
      {"empty properties", json{{"properties", json::object()}}, "qwen_xml_args_0:", false},
      {"required keys first, in key order",
       json::parse(R"({"properties":{"b":{},"a":{},"c":{}},"required":["c",5]})"),
       "qwen_xml_args_0: qwen_xml_arg_0_2 qwen_xml_arg_0_0? qwen_xml_arg_0_1?", false},
  };
  for (const auto& c : cases) {
    const std::vector<Tool> tools{tool("f", c.parameters)};
    const std::string lark = qwen_tool_call_lark(tools, false);
    EXPECT_NE(lark.find("\n" + c.args_line + "\n"), std::string::npos) << c.name << "\n" << lark;
    EXPECT_EQ(lark.find("qwen_xml_generic_param:") != std::string::npos, c.generic_rules) << c.name;
  }
}

TEST(QwenLark, SeveralToolsAreAlternatives) {
  const std::vector<Tool> tools{tool("a", json{{"properties", json::object()}}), tool("b\"q")};
  const std::string lark = qwen_tool_call_lark(tools, false);
  EXPECT_NE(lark.find("\nqwen_xml_tool_1: \"<function=b\\\"q>\" \"\\n\"? qwen_xml_args_1 \"</function>\"\n"),
            std::string::npos)
      << lark;
  EXPECT_NE(lark.find("\nxml_function: qwen_xml_tool_0 | qwen_xml_tool_1\n"), std::string::npos);
  EXPECT_NE(lark.find("qwen_xml_generic_params: "), std::string::npos);  // b has no parameters
}

TEST(QwenLark, GrammarsCarryTheJsonBody) {
  const std::vector<Tool> tools{tool("f")};
  const QwenParser p;
  const auto cont = p.tool_call_grammar(tools, "<tool_call>");
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->grammars.size(), 2u);
  EXPECT_EQ(cont->grammars[0].lark_grammar, qwen_tool_call_lark(tools, false));
  EXPECT_EQ(cont->grammars[1].name, "json_body");
  const auto req = p.required_tool_call_grammar(tools);
  EXPECT_EQ(req.grammars[0].lark_grammar, qwen_tool_call_lark(tools, true));
}

}  // namespace
}  // namespace corrin_core
