#include "corrin_core/tools.h"
#include "tools/matcher.h"

#include <gtest/gtest.h>

#include <regex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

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

namespace corrin_core {
namespace {

using nlohmann::json;
using testing::error_text;
using testing::unwrap;

Tool named_tool(std::string name) {
  Tool t;
  t.function.name = std::move(name);
  return t;
}

std::optional<std::vector<Tool>> tools_of(std::initializer_list<const char*> names) {
  std::vector<Tool> out;
  for (const char* n : names) out.push_back(named_tool(n));
  return out;
}

ToolCallingMatcher matcher(ToolChoice choice, std::optional<std::vector<Tool>> tools = tools_of({"f", "g"})) {
  return unwrap(ToolCallingMatcher::new_with_format(std::move(choice), tools));
}

const ToolChoice kAuto{ToolChoice::Auto{}};
const ToolChoice kRequired{ToolChoice::Required{}};

// Collects warnings for the length of a test.
class WarningLog {
 public:
  WarningLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~WarningLog() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(FixBrokenJson, RepairsOnlyTheQuotedArgumentsObject) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {R"({"name":"f","arguments":"{"city":"Paris"}"})", R"({"name":"f","arguments":{"city":"Paris"}})"},
      {R"({"name":"f","arguments":{"a":1}})", R"({"name":"f","arguments":{"a":1}})"},
      {R"({"name":"f","arguments": "{"a":1}"})", R"({"name":"f","arguments": "{"a":1}"})"},
      {R"("arguments":"{ no end)", R"("arguments":{ no end)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fix_broken_json(c.in), c.out) << c.in;
}

TEST(ToolCallingMatcher, BuildFailures) {
  using TC = ToolChoice;
  struct Case {
    TC choice;
    std::optional<std::vector<Tool>> tools;
    const char* error;
  };
  const std::vector<Case> cases = {
      {TC{TC::AllowedTools{TC::AllowedTools::Mode::Auto, {{HostedToolKind::WebSearchPreview}}}}, tools_of({"f"}),
       "tool_choice.allowed_tools contains hosted tool `web_search_preview`; hosted tool forcing is not supported."},
      {TC{TC::AllowedTools{TC::AllowedTools::Mode::Auto, {{std::string("h")}}}}, tools_of({"f"}),
       "tool_choice references unknown tool `h`."},
      {TC{TC::AllowedTools{TC::AllowedTools::Mode::Required, {}}}, tools_of({"f"}),
       "tool_choice.allowed_tools requires at least one function tool."},
      {TC{TC::Hosted{HostedToolKind::Shell}}, tools_of({"f"}),
       "tool_choice forcing hosted tool `shell` is not supported."},
      {TC{TC::FunctionName{"h"}}, tools_of({"f"}), "tool_choice references unknown tool `h`."},
      {TC{TC::FunctionName{"f"}}, std::nullopt, "tool_choice references unknown tool `f`."},
      {TC{TC::ToolDef{named_tool("x")}}, tools_of({"f"}), "tool_choice references unknown tool `x`."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(ToolCallingMatcher::new_with_format(c.choice, c.tools)), c.error);
}

TEST(ToolCallingMatcher, ActiveToolsByChoice) {
  using TC = ToolChoice;
  auto names = [](const ToolCallingMatcher& m) {
    std::vector<std::string> out;
    if (m.tools())
      for (const Tool& t : *m.tools()) out.push_back(t.function.name);
    return out;
  };
  EXPECT_EQ(names(matcher(kAuto)), (std::vector<std::string>{"f", "g"}));
  EXPECT_FALSE(matcher(kAuto, std::nullopt).tools());
  EXPECT_FALSE(matcher(kAuto, std::nullopt).allowed_names());
  EXPECT_EQ(names(matcher(TC{TC::AllowedTools{TC::AllowedTools::Mode::Auto,
                                              {{std::string("g")}, {std::string("g")}, {std::string("f")}}}})),
            (std::vector<std::string>{"g", "f"}));
  EXPECT_EQ(names(matcher(TC{TC::FunctionName{"g"}}, tools_of({"g", "f", "g"}))),
            (std::vector<std::string>{"g", "g"}));
  EXPECT_EQ(names(matcher(TC{TC::ToolDef{named_tool("f")}})), (std::vector<std::string>{"f"}));
}

TEST(ToolCallingMatcher, PrefixFlagsWhileTextStreams) {
  struct Case {
    const char* text;
    bool could_be, complete;
  };
  const std::vector<Case> cases = {
      {"{", true, false},
      {"{\"name\": \"f\", \"argu", true, false},
      {"[{\"name\":\"f\",\"arguments\":{}},", true, false},
      {"{\"name\":\"f\",\"arguments\":{}}", false, true},
      {"[{\"name\":\"f\",\"arguments\":{}}]", false, true},
      {"The weather is fine.", false, false},
      {"Let me check. <tool_call>", true, false},
      {"Let me check. <tool_call>{\"name\":\"f\",", true, false},
      {"Let me check. <tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>", false, true},
      {"{\"name\":\"f\"}", false, false},  // complete JSON but no call
      {"  ", false, false},
      {"{\"name\":\"f\",\"arguments\":\"{\"a\":1}\"}", false, true},  // repaired
  };
  const auto m = matcher(kAuto);
  for (const auto& c : cases)
    EXPECT_EQ(unwrap(m.prefix_could_be_tool(c.text)), std::pair(c.could_be, c.complete)) << c.text;
  EXPECT_EQ(unwrap(matcher(ToolChoice{ToolChoice::None{}}).prefix_could_be_tool("{")), std::pair(false, false));
}

TEST(ToolCallingMatcher, CallsAndContentOfFinishedOutputs) {
  struct Case {
    const char* name;
    ToolChoice choice;
    std::string output;
    std::optional<std::string> content;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  };
  const std::vector<Case> cases = {
      {"a bare call object", kAuto, R"({"name":"f","arguments":{"b":1,"a":2}})", std::nullopt,
       {{"f", R"({"a":2,"b":1})"}}},
      {"text before a framed call", kAuto,
       "I'll look.\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
       "I'll look.\n", {{"f", R"({"city":"Paris"})"}}},
      {"text on both sides", kAuto, "  A<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>B", "AB",
       {{"f", "{}"}}},
      {"two framed calls", kAuto,
       "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call><tool_call>{\"name\":\"g\",\"arguments\":{\"x\":[1]}}</tool_call>",
       std::nullopt, {{"f", "{}"}, {"g", R"({"x":[1]})"}}},
      {"an XML call", kAuto,
       "<tool_call><function=g><parameter=n>7</parameter></function></tool_call>", std::nullopt,
       {{"g", R"({"n":7})"}}},
      {"quoted arguments repaired", kAuto, R"({"name":"f","arguments":"{"city":"Paris"}"})", std::nullopt,
       {{"f", R"({"city":"Paris"})"}}},
      {"plain text is content", kAuto, "Hello there.", "Hello there.", {}},
      {"an unfinished call is content", kAuto, "<tool_call>{\"name\":\"f\"", "<tool_call>{\"name\":\"f\"", {}},
      {"malformed JSON in a frame is content", kAuto, "<tool_call>{\"name\": f}</tool_call>",
       "<tool_call>{\"name\": f}</tool_call>", {}},
      {"a recognised call without a name gives the parser's text", kAuto,
       "Hi <tool_call>{\"arguments\": {}}</tool_call>", R"({"arguments":{}})", {}},
      {"an empty list is no call, even when required", kRequired, "[]", std::nullopt, {}},
      {"None returns the call as content", ToolChoice{ToolChoice::None{}},
       R"({"name":"f","arguments":{}})", R"({"name":"f","arguments":{}})", {}},
  };
  for (const auto& c : cases) {
    const auto got = unwrap(matcher(c.choice).get_call_with_content(c.output));
    EXPECT_EQ(got.content, c.content) << c.name;
    ASSERT_EQ(got.calls.size(), c.calls.size()) << c.name;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(got.calls[i].index, i) << c.name;
      EXPECT_EQ(got.calls[i].function.name, c.calls[i].first) << c.name;
      EXPECT_EQ(got.calls[i].function.arguments, c.calls[i].second) << c.name;
      EXPECT_TRUE(got.calls[i].id.starts_with("call-")) << c.name;
    }
  }
}

TEST(ToolCallingMatcher, RequiredChoiceWithoutAUsableCallFails) {
  EXPECT_EQ(error_text(matcher(kRequired).get_call_with_content("Sorry, no.")),
            "Tool choice was required but no tools were called.");
  EXPECT_EQ(error_text(matcher(ToolChoice{ToolChoice::FunctionName{"f"}})
                           .get_call_with_content("<tool_call>{\"name\": oops}</tool_call>")),
            "Tool choice was required but no tools were called.");
  WarningLog log;
  EXPECT_EQ(error_text(matcher(kRequired).get_call_with_content(R"({"name":"nope","arguments":{}})")),
            "Tool choice was required but model called unknown tools.");
}

TEST(ToolCallingMatcher, CallsToToolsNotOfferedAreDroppedWithAWarning) {
  WarningLog log;
  const auto m = matcher(kAuto, tools_of({"f"}));
  const auto got = unwrap(m.get_call_with_content(
      R"([{"name":"ghost","arguments":{}},{"name":"f","arguments":{}}])"));
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].function.name, "f");
  EXPECT_EQ(got.calls[0].index, 1u);  // not renumbered
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Dropping hallucinated tool call `ghost` (not in defined tools: {\"f\"})"}));
  // Under the choice Auto with no other call: no error, no call.
  EXPECT_TRUE(unwrap(m.get_call_with_content(R"({"name":"ghost","arguments":{}})")).calls.empty());
}

}  // namespace
}  // namespace corrin_core
