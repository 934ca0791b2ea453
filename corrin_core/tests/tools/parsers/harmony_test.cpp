#include "tools/parsers/harmony.h"

#include <gtest/gtest.h>

#include "tools/tool_fixture.h"

namespace corrin_core {
namespace {

using nlohmann::json;

TEST(HarmonyGrammar, RequiredCallForOneTool) {
  const std::vector<Tool> tools{tool("get_weather")};
  const auto g = harmony_required_tool_call_grammar(tools, false);
  ASSERT_EQ(g.grammars.size(), 2u);
  EXPECT_EQ(g.grammars[0].lark_grammar,
            "start: harmony_tool_0\n"
            "harmony_tool_0: <|channel|> \"commentary to=functions.get_weather \" <|constrain|> \"json\" "
            "<|message|> @json_body_0 <|call|>");
  EXPECT_EQ(g.grammars[1].name, "json_body_0");
  EXPECT_EQ(g.grammars[1].json_schema->dump(), R"({"type":"object"})");
}

TEST(HarmonyGrammar, BoundaryAndSeveralTools) {
  const std::vector<Tool> tools{
      tool("browser.search"), tool("python"),
      tool("pythonic", true, json::parse(R"({"type":"object","required":["a"]})"))};
  const auto g = harmony_required_tool_call_grammar(tools, true);
  ASSERT_EQ(g.grammars.size(), 4u);
  EXPECT_EQ(g.grammars[0].lark_grammar,
            "start: <|end|> <|start|> \"assistant\" harmony_tool\n"
            "harmony_tool: harmony_tool_0 | harmony_tool_1 | harmony_tool_2\n"
            "harmony_tool_0: <|channel|> \"commentary to=browser.search \" <|constrain|> \"json\" <|message|> @json_body_0 <|call|>\n"
            "harmony_tool_1: <|channel|> \"commentary to=python \" <|constrain|> \"json\" <|message|> @json_body_1 <|call|>\n"
            "harmony_tool_2: <|channel|> \"commentary to=functions.pythonic \" <|constrain|> \"json\" <|message|> @json_body_2 <|call|>");
  EXPECT_EQ(g.grammars[3].json_schema->dump(), R"({"required":["a"],"type":"object"})");
  EXPECT_EQ(harmony_required_tool_call_grammar({}, false).grammars.at(0).lark_grammar, "start: \n");
}

TEST(HarmonyGrammar, QuotedLiteralEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("z\0z", 3), R"("z\0z")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero-width space: a format character
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"\xC2\xA0", R"("\u{a0}")"},  // a space that is not the plain blank
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.in), c.out);
  const std::vector<Tool> tools{tool("we\"ird")};
  EXPECT_NE(harmony_required_tool_call_grammar(tools, false).grammars[0].lark_grammar->find(
                R"("commentary to=functions.we\"ird ")"),
            std::string::npos);
}

TEST(HarmonyGrammar, ArgumentsOfTheCallJustBegun) {
  const std::vector<Tool> tools{
      tool("get_weather", true, json::parse(R"({"type":"object","properties":{}})")), tool("plain"),
      tool("", true, json::parse(R"({"title":"empty"})"))};
  struct Case {
    std::optional<std::string> recipient;
    const std::vector<Tool>* tools;
    std::string schema;
  };
  const std::vector<Case> cases = {
      {"functions.get_weather", &tools, R"({"properties":{},"type":"object"})"},
      {"get_weather", &tools, R"({"properties":{},"type":"object"})"},
      {"functions.plain", &tools, R"({"type":"object"})"},
      {"functions.unknown", &tools, R"({"type":"object"})"},
      {"functions.", &tools, R"({"title":"empty"})"},
      {std::nullopt, &tools, R"({"type":"object"})"},
      {"functions.get_weather", nullptr, R"({"type":"object"})"},
  };
  for (const auto& c : cases) {
    const auto g = tool_call_grammar_for_tool(c.recipient, c.tools);
    ASSERT_EQ(g.grammars.size(), 1u);
    EXPECT_FALSE(g.grammars[0].name);
    EXPECT_FALSE(g.grammars[0].lark_grammar);
    EXPECT_EQ(g.grammars[0].json_schema->dump(), c.schema) << c.recipient.value_or("(none)");
  }
}

}  // namespace
}  // namespace corrin_core
