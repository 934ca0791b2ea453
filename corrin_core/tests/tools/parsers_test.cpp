#include "tools/parsers.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tools/parsers/harmony.h"
#include "tools/parsers/qwen.h"

namespace corrin_core {
namespace {

using testing::error_text;
using testing::unwrap;

// A format that claims texts holding its marker and reads them as one fixed
// call; it stands in for the families whose parsers live elsewhere.
class FakeParser final : public ToolFormatParser {
 public:
  FakeParser(ToolCallFormat f, std::string marker, std::string calls, bool fails = false)
      : format_(f), marker_(std::move(marker)), calls_(std::move(calls)), fails_(fails) {}
  bool could_be_tool_call(std::string_view text) const override {
    return text.find(marker_) != std::string_view::npos;
  }
  Result<std::optional<std::string>> parse(std::string_view text) const override {
    if (!could_be_tool_call(text)) return std::nullopt;
    if (fails_) return tl::unexpected(Error::msg("fake parser failed"));
    return calls_;
  }
  ToolCallFormat format() const override { return format_; }
  std::optional<TopLevelGrammar> tool_call_grammar(std::span<const Tool>, std::string_view) const override {
    return TopLevelGrammar{{SubGrammar::from_lark("continuation of " + marker_)}, std::nullopt};
  }
  TopLevelGrammar required_tool_call_grammar(std::span<const Tool>) const override {
    return TopLevelGrammar{{SubGrammar::from_lark("required " + marker_)}, std::nullopt};
  }

 private:
  ToolCallFormat format_;
  std::string marker_, calls_;
  bool fails_;
};

std::vector<Tool> tools_named(std::initializer_list<const char*> names) {
  std::vector<Tool> out;
  for (const char* n : names) {
    Tool t;
    t.function.name = n;
    out.push_back(t);
  }
  return out;
}

TEST(ToolFormatRegistry, HoldsTheQwenFormat) {
  ASSERT_FALSE(parsers().empty());
  std::vector<ToolCallFormat> formats;
  for (const auto& p : parsers()) formats.push_back(p->format());
  EXPECT_EQ(formats, std::vector<ToolCallFormat>{ToolCallFormat::Qwen});
  EXPECT_EQ(parsers().data(), parsers().data());  // built once
  EXPECT_STREQ(to_string(ToolCallFormat::MistralNemo), "MistralNemo");
}

TEST(ToolFormatRegistry, ContentOutsideCallsByFormat) {
  struct Case {
    ToolCallFormat format;
    std::string text, content;
  };
  const std::string ds_begin = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>";
  const std::string ds_end = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>";
  const std::vector<Case> cases = {
      {ToolCallFormat::Qwen, "a<tool_call>x</tool_call>b<tool_call>y</tool_call>c", "abc"},
      {ToolCallFormat::Qwen, "a<tool_call>x</tool_call>b<tool_call>unclosed", "ab"},
      {ToolCallFormat::Qwen, "no calls", "no calls"},
      {ToolCallFormat::Llama, "say <|python_tag|>{...}", "say "},
      {ToolCallFormat::Llama, "no marker", "no marker"},
      {ToolCallFormat::MistralNemo, "x[TOOL_CALLS][...]", "x"},
      {ToolCallFormat::Liquid, "a<|tool_call_start|>x<|tool_call_end|>b", "ab"},
      {ToolCallFormat::Hunyuan, "a<tool_calls>x</tool_calls>b", "ab"},
      {ToolCallFormat::Gemma4, "a<|tool_call>x<tool_call|>b", "ab"},
      {ToolCallFormat::DeepSeek, "a" + ds_begin + "x" + ds_end + "b", "ab"},
      {ToolCallFormat::Harmony, "a<tool_call>x</tool_call>b", "a<tool_call>x</tool_call>b"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_outside_calls(c.format, c.text), c.content) << c.text;
}

TEST(ToolFormatRegistry, TheFirstParserInOrderThatReadsCallsWins) {
  const std::vector<std::shared_ptr<const ToolFormatParser>> list = {
      std::make_shared<FakeParser>(ToolCallFormat::Gemma4, "<|tool_call>", R"({"name":"gemma"})"),
      std::make_shared<QwenParser>(),
      std::make_shared<FakeParser>(ToolCallFormat::MistralNemo, "[TOOL_CALLS]", R"({"name":"mistral"})"),
  };
  const std::string qwen_call = "<tool_call>{\"name\":\"q\",\"arguments\":{}}</tool_call>";
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> extracted;
    std::string processed;
  };
  const std::vector<Case> cases = {
      {"hi " + qwen_call, std::pair{std::string(R"({"name":"q","arguments":{}})"), std::string("hi ")},
       R"({"name":"q","arguments":{}})"},
      {"[TOOL_CALLS] and " + qwen_call,
       std::pair{std::string(R"({"name":"q","arguments":{}})"), std::string("[TOOL_CALLS] and ")},
       R"({"name":"q","arguments":{}})"},
      {"x[TOOL_CALLS]", std::pair{std::string(R"({"name":"mistral"})"), std::string("x")},
       R"({"name":"mistral"})"},
      {"<|tool_call>" + qwen_call, std::pair{std::string(R"({"name":"gemma"})"), std::string()},
       R"({"name":"gemma"})"},
      {"plain", std::nullopt, "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unwrap(extract_model_specific_message(c.text, list)), c.extracted) << c.text;
    EXPECT_EQ(unwrap(process_model_specific_message(c.text, list)), c.processed) << c.text;
  }
  const std::vector<std::shared_ptr<const ToolFormatParser>> failing = {
      std::make_shared<FakeParser>(ToolCallFormat::Llama, "<|python_tag|>", "", true)};
  EXPECT_EQ(error_text(extract_model_specific_message("<|python_tag|>", failing)), "fake parser failed");
  EXPECT_EQ(error_text(process_model_specific_message("<|python_tag|>", failing)), "fake parser failed");
}

TEST(ToolFormatRegistry, ContinuationGrammarComesFromTheParserThatClaimsTheText) {
  const auto tools = tools_named({"f"});
  const std::vector<std::shared_ptr<const ToolFormatParser>> list = {
      std::make_shared<FakeParser>(ToolCallFormat::DeepSeek, "<ds>", "{}"),
      std::make_shared<FakeParser>(ToolCallFormat::Liquid, "<liq>", "{}"),
      std::make_shared<QwenParser>(),
  };
  auto lark = [](const std::optional<TopLevelGrammar>& g) -> std::string {
    return g ? g->grammars.at(0).lark_grammar.value_or("") : "none";
  };
  EXPECT_EQ(lark(build_tool_call_grammar("plain", tools, list)), "none");
  EXPECT_EQ(lark(build_tool_call_grammar("<liq><tool_call>", tools, list)), "continuation of <liq>");
  EXPECT_EQ(lark(build_tool_call_grammar("text <tool_call>", tools, list)), qwen_tool_call_lark(tools, false));
  // DeepSeek waits for its arguments fence and lets no later parser answer.
  EXPECT_EQ(lark(build_tool_call_grammar("<ds><liq>", tools, list)), "none");
  EXPECT_EQ(lark(build_tool_call_grammar("<ds>```json\n", tools, list)), "continuation of <ds>");
  // The registry itself.
  EXPECT_EQ(lark(build_tool_call_grammar("<tool_call>", tools)), qwen_tool_call_lark(tools, false));
  EXPECT_EQ(lark(build_tool_call_grammar("no call", tools)), "none");
}

TEST(ToolFormatRegistry, RequiredGrammarByFormat) {
  const auto tools = tools_named({"get_weather"});
  const auto qwen_required = build_json_format_grammar(qwen_tool_call_lark(tools, true), tools, "arguments", false);
  EXPECT_EQ(build_required_tool_call_grammar(ToolCallFormat::Qwen, tools), qwen_required);
  EXPECT_EQ(build_required_tool_call_grammar(std::nullopt, tools), qwen_required);
  // A family whose parser is not registered falls back to the Qwen form too.
  EXPECT_EQ(build_required_tool_call_grammar(ToolCallFormat::Llama, tools), qwen_required);
  EXPECT_EQ(build_required_tool_call_grammar(ToolCallFormat::Harmony, tools),
            harmony_required_tool_call_grammar(tools, false));
}

}  // namespace
}  // namespace corrin_core
