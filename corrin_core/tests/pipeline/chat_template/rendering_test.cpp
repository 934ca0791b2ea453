#include "pipeline/chat_template/rendering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "test_support.h"

namespace {

using corrin_core::Function;
using corrin_core::Tool;
using corrin_core::pipeline::apply_chat_template_to;
using corrin_core::pipeline::ChatTemplateValue;
using corrin_core::pipeline::EffortLevel;
using corrin_core::pipeline::MessageMap;
using corrin_core::pipeline::MessageValue;
using corrin_core::pipeline::prepare_template_source;
using corrin_test::error_text;
using corrin_test::unwrap;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

MessageMap msg(const std::string& role, const std::string& content) {
  return MessageMap{{"role", MessageValue{role}}, {"content", MessageValue{content}}};
}

MessageValue parts(const char* json_array) {
  std::vector<json> out;
  for (auto& p : json::parse(json_array)) out.push_back(p);
  return MessageValue{std::move(out)};
}

Tool tool(std::string name, std::optional<std::string> description = std::nullopt,
          std::optional<std::map<std::string, nlohmann::json>> parameters = std::nullopt) {
  Tool t;
  t.function.name = std::move(name);
  t.function.description = std::move(description);
  t.function.parameters = std::move(parameters);
  return t;
}

Tool weather_tool() {
  return tool("get_weather", "Get the current weather in a city",
              std::map<std::string, nlohmann::json>{
                  {"type", "object"},
                  {"properties", {{"city", {{"type", "string"}}}}},
                  {"required", {"city"}}});
}

// Renders with no tokens, no thinking switch and no effort.
tessra_core::Result<std::string> render(const std::string& source, std::vector<MessageMap> messages,
                                        bool add_generation_prompt = true,
                                        std::vector<Tool> tools = {}) {
  return apply_chat_template_to(std::move(messages), add_generation_prompt, std::nullopt,
                                std::nullopt, ChatTemplateValue{source}, std::nullopt, std::nullopt,
                                std::nullopt, std::move(tools));
}

// ---- the Qwen2.5 ChatML template ----

class QwenTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("ZOREL_SOURCE_DIR");
    if (!root) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
    source_ = corrin_test::read_file(std::filesystem::path(root) /
                                     "corrin_core/tests/pipeline/chat_template/data/qwen2_5.jinja");
    ASSERT_FALSE(source_.empty());
  }
  std::string source_;
};

constexpr const char* kDefaultSystem =
    "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful "
    "assistant.<|im_end|>\n";

TEST_F(QwenTemplateTest, PlainSystemAndMultiTurnConversations) {
  struct Case {
    const char* name;
    std::vector<MessageMap> messages;
    bool add_generation_prompt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one user message",
       {msg("user", "Hello")},
       true,
       std::string(kDefaultSystem) + "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
      {"without the generation prompt",
       {msg("user", "Hello")},
       false,
       std::string(kDefaultSystem) + "<|im_start|>user\nHello<|im_end|>\n"},
      {"own system prompt",
       {msg("system", "You are a pirate."), msg("user", "Hi")},
       true,
       "<|im_start|>system\nYou are a pirate.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"several turns",
       {msg("system", "Be brief."), msg("user", "What is 2+2?"), msg("assistant", "4"),
        msg("user", "And 3+3?")},
       true,
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nWhat is 2+2?<|im_end|>\n"
       "<|im_start|>assistant\n4<|im_end|>\n<|im_start|>user\nAnd 3+3?<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"a later system message is a turn of its own",
       {msg("user", "a"), msg("system", "b")},
       false,
       std::string(kDefaultSystem) + "<|im_start|>user\na<|im_end|>\n<|im_start|>system\nb<|im_end|>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrap(render(source_, c.messages, c.add_generation_prompt)), c.expected);
  }
}

constexpr const char* kToolsBlock =
    "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within <tools></tools> XML tags:\n<tools>\n"
    R"({"type":"function","function":{"description":"Get the current weather in a city","name":"get_weather","parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}})"
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments "
    "within <tool_call></tool_call> XML tags:\n<tool_call>\n"
    "{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n";

TEST_F(QwenTemplateTest, ToolCallsAndToolResponses) {
  MessageMap call{{"role", MessageValue{"assistant"}},
                  {"tool_calls", parts(R"([
                     {"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris"}}},
                     {"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Lyon"}}}])")}};
  MessageMap paris{{"role", MessageValue{"tool"}}, {"name", MessageValue{"get_weather"}},
                   {"content", MessageValue{R"({"temp": 18})"}}};
  MessageMap lyon{{"role", MessageValue{"tool"}}, {"name", MessageValue{"get_weather"}},
                  {"content", MessageValue{"sunny"}}};
  const std::vector<MessageMap> messages = {msg("user", "Weather in Paris and Lyon?"), call, paris,
                                            lyon};
  const std::string turns =
      "<|im_start|>user\nWeather in Paris and Lyon?<|im_end|>\n"
      "<|im_start|>assistant\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": "
      "{\"city\":\"Paris\"}}\n</tool_call>\n<tool_call>\n{\"name\": \"get_weather\", "
      "\"arguments\": {\"city\":\"Lyon\"}}\n</tool_call><|im_end|>\n"
      "<|im_start|>user\n<tool_response>\n{\"temp\": 18}\n</tool_response>\n<tool_response>\n"
      "sunny\n</tool_response><|im_end|>\n";

  EXPECT_EQ(unwrap(render(source_, messages, true, {weather_tool()})),
            "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful "
            "assistant." +
                std::string(kToolsBlock) + turns + "<|im_start|>assistant\n");

  // An own system prompt goes in front of the tool list; an assistant turn
  // with text and a call keeps both; the final answer is a plain turn.
  MessageMap call_with_text = call;
  call_with_text.set("content", MessageValue{"Let me check."});
  call_with_text.set("tool_calls", parts(R"([{"function": {"name": "get_weather", "arguments": {"city": "Paris"}}}])"));
  EXPECT_EQ(unwrap(render(source_,
                          {msg("system", "Answer in French."), msg("user", "Paris?"),
                           call_with_text, paris, msg("assistant", "18 degrés.")},
                          false, {weather_tool()})),
            "<|im_start|>system\nAnswer in French." + std::string(kToolsBlock) +
                "<|im_start|>user\nParis?<|im_end|>\n"
                "<|im_start|>assistant\nLet me check.\n<tool_call>\n{\"name\": \"get_weather\", "
                "\"arguments\": {\"city\":\"Paris\"}}\n</tool_call><|im_end|>\n"
                "<|im_start|>user\n<tool_response>\n{\"temp\": 18}\n</tool_response><|im_end|>\n"
                "<|im_start|>assistant\n18 degrés.<|im_end|>\n");
}

// ---- choosing a template from a list ----

ChatTemplateValue list(std::vector<std::map<std::string, std::string>> entries) {
  return ChatTemplateValue{std::move(entries)};
}

TEST(ChatTemplateChoiceTest, ListsOfTemplates) {
  const std::string tools_message =
      "Tools were provided but this chat template does not handle tool usage";
  const std::string no_default_message =
      "Chat template does not contain a `tool_use` or `default` key. Please ensure it contains at "
      "least a `default` key, although `tool_use` should be specified for using tools.";
  ASSERT_EQ(no_default_message.size(), 170u);

  struct Case {
    const char* name;
    ChatTemplateValue value;
    std::string without_tools;  // rendered text, or "error: <message>"
    std::string with_tools;
  };
  const std::vector<Case> cases = {
      {"named default then tool_use",
       list({{{"name", "default"}, {"template", "A"}}, {{"name", "tool_use"}, {"template", "B"}}}),
       "A", "B"},
      {"named tool_use then default",
       list({{{"name", "tool_use"}, {"template", "B"}}, {{"name", "default"}, {"template", "A"}}}),
       "A", "B"},
      {"only a named rag entry", list({{{"name", "rag"}, {"template", "R"}}}), "R",
       "error: " + tools_message},
      {"keyed map with both", list({{{"default", "A"}, {"tool_use", "B"}}}), "A", "B"},
      {"keyed map with tool_use only", list({{{"tool_use", "B"}}}), "error: " + no_default_message,
       "B"},
      {"empty list", list({}), "error: " + no_default_message, "error: " + tools_message},
      {"the last named entry is the fallback",
       list({{{"name", "rag"}, {"template", "R"}}, {{"name", "other"}, {"template", "O"}},
             {{"tool_use", "B"}}}),
       "O", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool with_tools : {false, true}) {
      std::vector<Tool> tools;
      if (with_tools) tools.push_back(tool("f"));
      auto r = apply_chat_template_to({msg("user", "x")}, false, std::nullopt, std::nullopt,
                                      c.value, std::nullopt, std::nullopt, std::nullopt, tools);
      const std::string got = r ? *r : "error: " + r.error().message();
      EXPECT_EQ(got, with_tools ? c.with_tools : c.without_tools);
    }
  }
}

TEST(ChatTemplateChoiceTest, NamedEntryWithoutTemplateIsAnError) {
  auto r = apply_chat_template_to({msg("user", "x")}, false, std::nullopt, std::nullopt,
                                  list({{{"name", "default"}}}), std::nullopt, std::nullopt,
                                  std::nullopt, {});
  EXPECT_THAT(error_text(r), HasSubstr("default"));
}

TEST(ChatTemplateChoiceTest, SingleTemplateWithToolsIsNotChecked) {
  EXPECT_EQ(unwrap(render("{{ tools|length }}{{ xml_tools|length }}{{ builtin_tools|length }}",
                          {msg("user", "x")}, false, {tool("f")})),
            "110");
}

// ---- source patches ----

TEST(TemplateSourceTest, PythonOnlyConstructsArePatched) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"{% for m in messages[::-1] %}", "{% for m in messages|reverse %}"},
      {"{% for i in range(messages|length - 1, -1, -1) %}",
       "{% for i in range((messages|length - 1) + 1)|reverse %}"},
      {"range(n,-1,  -1) range(m, -1, -1)", "range((n) + 1)|reverse range((m) + 1)|reverse"},
      {"range(n, 0, -1)", "range(n, 0, -1)"},
      {"a{% generation %}b{%- endgeneration -%}c", "abc"},
      {"a{%-generation%}b", "ab"},
      {"x{%- set meta = message.get(\"metadata\", \"\") %}y{{ meta }}z{{ meta }}", "xyz"},
      {"x{%- set meta = message.get(\"metadata\", \"\") %}y",
       "x{%- set meta = message.get(\"metadata\", \"\") %}y"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap(prepare_template_source(c.source)), c.expected);
}

TEST(TemplateSourceTest, DescendingRangeVisitsEveryIndexDownToZero) {
  EXPECT_EQ(unwrap(render("{% for i in range(messages|length - 1, -1, -1) %}{{ i }}"
                          "{{ messages[i].content }} {% endfor %}",
                          {msg("user", "a"), msg("assistant", "b"), msg("user", "c")})),
            "2c 1b 0a ");
  EXPECT_EQ(unwrap(render("{% for m in messages[::-1] %}{{ m.content }}{% endfor %}",
                          {msg("user", "a"), msg("user", "b")})),
            "ba");
}

TEST(TemplateSourceTest, BlocksAreTrimmedAndOneTrailingNewlineDropped) {
  EXPECT_EQ(unwrap(render("  {% if true %}\nyes\n  {% endif %}\nend\n", {msg("user", "x")})),
            "yes\nend");
}

// ---- the rendering context ----

TEST(RenderContextTest, DefaultsAndTokens) {
  const std::string probe =
      "{{ enable_thinking }}|{{ reasoning_effort }}|{{ bos_token is none }}|"
      "{{ eos_token }}|{{ tools is defined }}|{{ xml_tools is defined }}|"
      "{{ builtin_tools is defined }}|{{ add_generation_prompt }}";
  EXPECT_EQ(unwrap(apply_chat_template_to({msg("user", "x")}, true, std::nullopt, std::nullopt,
                                          ChatTemplateValue{probe}, std::nullopt,
                                          std::string("</s>"), std::nullopt, {})),
            "True|medium|True|</s>|False|False|False|True");
  EXPECT_EQ(unwrap(apply_chat_template_to({msg("user", "x")}, false, false, EffortLevel::High,
                                          ChatTemplateValue{"{{ enable_thinking }}|{{ reasoning_effort }}"},
                                          std::nullopt, std::nullopt, std::nullopt, {})),
            "False|high");
  EXPECT_EQ(unwrap(apply_chat_template_to({msg("user", "x")}, false, true, EffortLevel::Low,
                                          ChatTemplateValue{"{{ reasoning_effort }}"},
                                          std::nullopt, std::nullopt, std::nullopt, {})),
            "low");
}

TEST(RenderContextTest, BuiltinToolsKeepToolOrder) {
  EXPECT_EQ(unwrap(render("{{ builtin_tools|join(',') }}", {msg("user", "x")}, false,
                          {tool("python"), tool("my_tool"), tool("web_search"), tool("python")})),
            "python,web_search,python");
  EXPECT_EQ(unwrap(render("[{{ builtin_tools|join(',') }}]", {msg("user", "x")}, false,
                          {tool("my_tool")})),
            "[]");
}

TEST(RenderContextTest, ToolsAreSerializedWithOptionalFieldsLeftOut) {
  Tool strict = tool("f", std::nullopt, std::map<std::string, nlohmann::json>{{"type", "object"}});
  strict.function.strict = true;
  EXPECT_EQ(unwrap(render("{{ tools|tojson }}", {msg("user", "x")}, false, {tool("g"), strict})),
            R"([{"type":"function","function":{"name":"g"}},)"
            R"({"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":true}}])");
}

TEST(RenderContextTest, MessageValuesAreUntagged) {
  MessageMap m{{"role", MessageValue{"user"}},
               {"content", parts(R"([{"type": "text", "text": "hi"}, {"type": "image"}])")},
               {"extra", MessageValue{"kept"}}};
  EXPECT_EQ(unwrap(render("{% for m in messages %}{{ m.content[0].text }}/{{ m.content[1].type }}/"
                          "{{ m.extra }}/{{ m|list|join(',') }}{% endfor %}",
                          {m})),
            "hi/image/kept/role,content,extra");
}

TEST(RenderContextTest, DateStringAndStrftimeNow) {
  const std::string out = unwrap(render("{{ date_string }}|{{ strftime_now('%Y') }}", {msg("user", "x")}));
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d, [A-Z][a-z]+, (\d{4})\|\d{4})"))) << out;
  EXPECT_EQ(out.substr(out.size() - 4), out.substr(out.size() - 9, 4));
}

// ---- tojson ----

TEST(TojsonFilterTest, CompactIndentedAndHtmlSafe) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {R"({{ {"b": [1, 2.5, none, true], "a": "x"}|tojson }})", R"({"b":[1,2.5,null,true],"a":"x"})"},
      {R"({{ {"a": [1]}|tojson(indent=2) }})", "{\n  \"a\": [\n    1\n  ]\n}"},
      {R"({{ {"a": 1}|tojson(indent=0) }})", "{\n\"a\": 1\n}"},
      {R"({{ "<a'>&"|tojson }})", R"("\u003ca\u0027\u003e\u0026")"},
      {R"({{ [1]|tojson(indent=256)|length }})", "261"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap(render(c.source, {msg("user", "x")})), c.expected);
}

TEST(TojsonFilterTest, Errors) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"{{ [1]|tojson(indent=257) }}", "tojson `indent` of 257 exceeds the maximum of 256"},
      {"{{ [1]|tojson(indent=-1) }}", "indent"},
      {"{{ [1]|tojson(2) }}", "positional"},
      {"{{ [1]|tojson(sort_keys=true) }}", "sort_keys"},
      {"{{ missing|tojson }}", "cannot serialize to JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_THAT(error_text(render(c.source, {msg("user", "x")})), HasSubstr(c.message));
  }
}

// ---- template errors ----

TEST(TemplateErrorTest, EngineErrorsCarryTheirDescription) {
  struct Case {
    const char* source;
    std::vector<const char*> parts;
  };
  const std::vector<Case> cases = {
      {"{{ raise_exception('Only user and assistant roles are supported!') }}",
       {"invalid operation", "Only user and assistant roles are supported!", "chat_template"}},
      {"line one\n{% if %}", {"syntax", "chat_template:2"}},
      {"{{ messages|no_such_filter }}", {"no_such_filter"}},
      {"{{ raise_exception() }}", {"raise_exception"}},
      {"{{ strftime_now('%Q') }}", {"%Q"}},
      {"{{ 1 + 'a' }}", {"chat_template"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string text = error_text(render(c.source, {msg("user", "x")}));
    for (const char* p : c.parts) EXPECT_THAT(text, HasSubstr(p));
  }
}

// ---- model-family handling ----

TEST(FamilyRenderTest, GemmaFourOpensTheModelTurnAfterToolResponses) {
  const std::string source =
      "{# <|tool_call> <tool_call|> #}{% for m in messages %}{% if m.tool_responses %}"
      "<tool_response|>{% else %}{{ m.content }}{% endif %}{% endfor %}";
  MessageMap result{{"role", MessageValue{"tool"}}, {"content", MessageValue{"{}"}}};
  EXPECT_EQ(unwrap(render(source, {msg("user", "question"), result}, true)),
            "question<tool_response|><|turn>model\n");
  EXPECT_EQ(unwrap(render(source, {msg("user", "question"), result}, false)),
            "question<tool_response|>");
  // The marker alone is long enough.
  EXPECT_EQ(unwrap(render(source, {result}, true)), "<tool_response|><|turn>model\n");
  // Both markers are needed.
  EXPECT_EQ(unwrap(render("{# <|tool_call> #}<tool_response|><tool_response|>", {msg("user", "x")})),
            "<tool_response|><tool_response|>");
}

TEST(FamilyRenderTest, LiquidTemplatesSeeArgumentsAsObjects) {
  MessageMap call{{"role", MessageValue{"assistant"}},
                  {"content", MessageValue{"text"}},
                  {"tool_calls", parts(R"([{"function": {"name": "f", "arguments": "{\"a\": 1}"}}])")}};
  const std::string body =
      "{% for m in messages %}[{{ m.content }}]{% for c in m.tool_calls %}"
      "{{ c.function.arguments|tojson }}{% endfor %}{% endfor %}";
  EXPECT_EQ(unwrap(render("{# <|tool_call_start|><|tool_call_end|> #}" + body, {call}, false)),
            R"([]{"a":1})");
  EXPECT_EQ(unwrap(render(body, {call}, false)), R"([text]"{\"a\": 1}")");
}

}  // namespace
