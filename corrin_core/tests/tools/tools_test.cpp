#include "corrin_core/tools.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_util.h"

namespace corrin_core {
namespace {

using nlohmann::json;
using testing::error_text;
using testing::unwrap;

TEST(ToolChoice, CallRequiredClassification) {
  using TC = ToolChoice;
  struct Case {
    TC choice;
    bool required;
  };
  const std::vector<Case> cases = {
      {TC{TC::None{}}, false},
      {TC{TC::Auto{}}, false},
      {TC{TC::Required{}}, true},
      {TC{TC::AllowedTools{TC::AllowedTools::Mode::Auto, {}}}, false},
      {TC{TC::AllowedTools{TC::AllowedTools::Mode::Required, {}}}, true},
      {TC{TC::Hosted{HostedToolKind::Shell}}, true},
      {TC{TC::ToolDef{Tool{}}}, true},
      {TC{TC::FunctionName{"f"}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].choice.is_call_required(), cases[i].required) << i;
  EXPECT_STREQ(to_string(HostedToolKind::WebSearchPreview), "web_search_preview");
  EXPECT_STREQ(to_string(HostedToolKind::CodeInterpreter), "code_interpreter");
}

TEST(Function, StrictSchema) {
  Function f;
  f.name = "get_weather";
  f.parameters = std::map<std::string, json>{{"type", "object"}, {"properties", json::object()}};
  EXPECT_FALSE(f.strict_parameters_schema());  // not strict
  f.strict = false;
  EXPECT_FALSE(f.strict_parameters_schema());
  f.strict = true;
  EXPECT_EQ(*f.strict_parameters_schema(), json::parse(R"({"type":"object","properties":{}})"));
  f.parameters.reset();
  EXPECT_EQ(*f.strict_parameters_schema(), json::parse(R"({"type":"object"})"));
}

TEST(CalledFunctionParameters, AcceptedForms) {
  struct Case {
    const char* text;
    const char* name;
    json params;
  };
  const std::vector<Case> cases = {
      {R"({"name":"f","parameters":{"a":1}})", "f", json{{"a", 1}}},
      {R"({"function":"get_weather","arguments":"{\"city\":\"Paris\"}"})", "get_weather",
       json{{"city", "Paris"}}},
      {R"({"name":"f","arguments":"[1,2]","other":[true]})", "f", json::parse("[1,2]")},
      {R"(["get_weather",{"city":"Paris"}])", "get_weather", json{{"city", "Paris"}}},
      {" {\"name\":\"f\",\"parameters\":{}} \n\t", "f", json::object()},
  };
  for (const auto& c : cases) {
    const auto call = unwrap(CalledFunctionParameters::parse(c.text));
    EXPECT_EQ(call.name, c.name) << c.text;
    EXPECT_EQ(call.parameters, c.params) << c.text;
  }
}

TEST(CalledFunctionParameters, RefusedForms) {
  struct Case {
    const char* text;
    std::string want;  // prefix of the message
  };
  const std::vector<Case> cases = {
      {R"({"name":"f","function":"g","parameters":{}})", "duplicate field `name`"},
      {R"({"name":"f","name":"g","parameters":{}})", "duplicate field `name`"},
      {R"({"name":"f","parameters":{},"arguments":{}})", "duplicate field `parameters`"},
      {R"({"name":"f"})", "missing field `parameters`"},
      {R"({"parameters":{}})", "missing field `name`"},
      {R"(["f"])", "invalid length 1, expected struct CalledFunctionParameters with 2 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct CalledFunctionParameters"},
      {R"({"name":"f","arguments":5})",
       "invalid type: integer `5`, expected an object or a JSON-encoded string containing an object"},
      {R"({"name":"f","arguments":"city=Paris"})", "inner JSON error: "},
      {R"({"name":"f","parameters":{}} x)", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    const std::string got = error_text(CalledFunctionParameters::parse(c.text));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text << " -> " << got;
  }
}

TEST(CalledFunctionParameters, ListOfCalls) {
  const auto calls = unwrap(CalledFunctionParameters::parse_list(
      R"([{"name":"a","parameters":{}},{"name":"b","arguments":"{\"x\":1}"}])"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].name, "b");
  EXPECT_EQ(calls[1].parameters, json({{"x", 1}}));
  EXPECT_FALSE(CalledFunctionParameters::parse_list(R"([{"name":"a","name":"b","parameters":{}}])"));
}

TEST(ToolCallResponse, IndexesAndFreshIds) {
  const auto records = unwrap(tool_call_responses(
      {{"a", json{{"k", "v"}}}, {"b", json::object()}}));
  ASSERT_EQ(records.size(), 2u);
  const std::regex id(R"(call-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].index, i);
    EXPECT_TRUE(std::regex_match(records[i].id, id)) << records[i].id;
    EXPECT_EQ(records[i].id.size(), 5u + 36u);
  }
  EXPECT_NE(records[0].id, records[1].id);
  EXPECT_EQ(records[0].function.arguments, R"({"k":"v"})");
}

}  // namespace
}  // namespace corrin_core
