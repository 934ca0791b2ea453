#include "delegate/delegate.h"

#include <gtest/gtest.h>

namespace zorel_zorel_lib::delegate {
namespace {

TEST(DelegateTool, DefinitionKeepsItsKeyOrder) {
  auto tool = openai_tool();
  std::string text = tool.dump();
  auto pos = [&](const char* s) { return text.find(s); };
  EXPECT_LT(pos("\"type\":\"function\""), pos("\"function\""));
  EXPECT_LT(pos("\"name\":\"delegate\""), pos("\"description\""));
  EXPECT_LT(pos("\"description\""), pos("\"parameters\""));
  EXPECT_LT(pos("\"type\":\"object\""), pos("\"properties\""));
  EXPECT_LT(pos("\"properties\""), pos("\"required\":[\"task\"]"));
  EXPECT_EQ(tool["function"]["parameters"]["properties"]["task"]["type"], "string");
}

TEST(DelegateTool, ParseTaskTable) {
  const std::string shape = "delegate needs a JSON object with a \"task\" string";
  const std::string empty = "delegate needs a non-empty task";
  struct Case {
    std::string args;
    bool ok;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"({"task":"  run the tests  ","why":1})", true, "run the tests"},
      {R"([" build it "])", true, "build it"},
      {R"({"task":3})", false, shape},
      {R"({"task":"x"} more)", false, shape},
      {"not json", false, shape},
      {R"(["a","b"])", false, shape},
      {R"({"task":"   "})", false, empty},
      {" {\"task\":\"y\"} \n", true, "y"},
  };
  for (const auto& c : cases) {
    auto r = parse_task(c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.args;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.args;
  }
}

}  // namespace
}  // namespace zorel_zorel_lib::delegate
