#include "tools/grammar.h"

#include <gtest/gtest.h>

#include "tools/tool_fixture.h"

namespace corrin_core {
namespace {

using nlohmann::json;

std::string body_of(const TopLevelGrammar& g) {
  EXPECT_EQ(g.grammars.size(), 2u);
  EXPECT_EQ(g.grammars.at(1).name, "json_body");
  EXPECT_FALSE(g.grammars.at(1).lark_grammar);
  return g.grammars.at(1).json_schema.value().dump();
}

TEST(JsonFormatGrammar, SchemaOfTheCallBody) {
  const std::vector<Tool> plain{tool("get_weather"), tool("search")};
  const auto g = build_json_format_grammar("start: @json_body", plain, "arguments", false);
  EXPECT_EQ(g.grammars[0].lark_grammar, "start: @json_body");
  EXPECT_FALSE(g.grammars[0].json_schema);
  EXPECT_FALSE(g.max_tokens);
  EXPECT_EQ(body_of(g),
            R"({"type":"object","properties":{"name":{"type":"string","enum":["get_weather","search"]},)"
            R"("arguments":{"type":"object"}},"required":["name","arguments"]})");

  EXPECT_EQ(body_of(build_json_format_grammar("", {}, "parameters", true)),
            R"({"type":"array","items":{"type":"object","properties":{"name":{"type":"string","enum":[]},)"
            R"("parameters":{"type":"object"}},"required":["name","parameters"]},"minItems":1})");
}

TEST(JsonFormatGrammar, OneStrictToolPutsEveryToolIntoAnyOf) {
  const std::vector<Tool> tools{
      tool("a", true, json::parse(R"({"type":"object","properties":{"x":{"type":"integer"}}})")),
      tool("b"),
  };
  EXPECT_EQ(body_of(build_json_format_grammar("", tools, "arguments", false)),
            R"({"anyOf":[)"
            R"({"type":"object","properties":{"name":{"const":"a"},"arguments":{"properties":{"x":{"type":"integer"}},"type":"object"}},"required":["name","arguments"]},)"
            R"({"type":"object","properties":{"name":{"const":"b"},"arguments":{"type":"object"}},"required":["name","arguments"]}]})");
}

TEST(JsonFormatGrammar, ToolNameAlternatives) {
  EXPECT_EQ(lark_tool_name_alternatives(std::vector<Tool>{tool("get_weather"), tool("search")}),
            R"("get_weather" | "search")");
  EXPECT_EQ(lark_tool_name_alternatives(std::vector<Tool>{tool("a\"b")}), "\"a\"b\"");
  EXPECT_EQ(lark_tool_name_alternatives({}), "");
}

}  // namespace
}  // namespace corrin_core
