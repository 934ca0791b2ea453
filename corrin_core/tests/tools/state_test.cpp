#include "tools/state.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tools/harmony_vocab.h"

namespace corrin_core {
namespace {

using testing::error_text;
using testing::harmony_ids;
using testing::unwrap;

std::optional<std::vector<Tool>> tools_f() {
  Tool t;
  t.function.name = "f";
  return std::vector<Tool>{t};
}

ToolCallState state(ToolChoice choice, std::optional<std::vector<Tool>> tools = tools_f(),
                    ToolCallFormat format = ToolCallFormat::Qwen) {
  return unwrap(ToolCallState::create(std::move(choice), tools, format));
}

const ToolChoice kAuto{ToolChoice::Auto{}};
const ToolChoice kRequired{ToolChoice::Required{}};
const std::string kCall = "<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>";

TEST(ToolCallState, CreationFollowsTheFormatAndTheMatcher) {
  EXPECT_FALSE(state(kAuto).strategy().has_reasoning());
  EXPECT_TRUE(state(kAuto, std::nullopt, ToolCallFormat::Harmony).strategy().has_reasoning());
  EXPECT_EQ(error_text(ToolCallState::create(ToolChoice{ToolChoice::FunctionName{"g"}}, tools_f(),
                                             ToolCallFormat::Qwen)),
            "tool_choice references unknown tool `g`.");
  const auto s = state(kAuto);
  EXPECT_FALSE(s.call_satisfied());
  EXPECT_FALSE(s.required_grammar_active());
  EXPECT_EQ(s.grammar_activation(), GrammarActivation::None);
}

TEST(ToolCallState, StopTokensWaitForARequiredCall) {
  const std::optional<std::vector<uint32_t>> eos = std::vector<uint32_t>{2};
  const std::vector<uint32_t> stop = {7};
  auto auto_state = state(kAuto);
  EXPECT_FALSE(auto_state.is_stop_token_blocked(2, eos, stop));

  auto s = state(kRequired);
  EXPECT_TRUE(s.is_stop_token_blocked(2, eos, stop));
  EXPECT_TRUE(s.is_stop_token_blocked(7, std::nullopt, stop));
  EXPECT_FALSE(s.is_stop_token_blocked(5, eos, stop));
  // Text that is no call leaves it blocked (and fails the required choice).
  EXPECT_FALSE(s.complete_if_tool_call("hello"));
  EXPECT_TRUE(s.call_required_and_unsatisfied());
  ASSERT_EQ(unwrap(s.complete_if_tool_call(kCall)).size(), 1u);
  EXPECT_TRUE(s.call_satisfied());
  EXPECT_FALSE(s.is_stop_token_blocked(2, eos, stop));
}

TEST(ToolCallState, ContinuationGrammarOnceTheTextBeginsACall) {
  auto s = state(kAuto);
  EXPECT_FALSE(s.maybe_activate_continuation_grammar("Hello"));
  EXPECT_FALSE(s.maybe_activate_continuation_grammar(std::nullopt));
  const auto g = s.maybe_activate_continuation_grammar("<tool_call>");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->grammars.at(1).name, "json_body");
  s.set_grammar_activation(GrammarActivation::Continuation);
  EXPECT_FALSE(s.maybe_activate_continuation_grammar("<tool_call>"));

  auto r = state(kRequired);
  r.set_grammar_activation(GrammarActivation::Required);
  EXPECT_TRUE(r.required_grammar_active());
  EXPECT_FALSE(r.maybe_activate_continuation_grammar("<tool_call>"));

  EXPECT_FALSE(state(ToolChoice{ToolChoice::None{}}).maybe_activate_continuation_grammar("<tool_call>"));
  EXPECT_FALSE(state(kAuto, std::nullopt).maybe_activate_continuation_grammar("<tool_call>"));
}

TEST(ToolCallState, RequiredGrammarOfTheTextStrategy) {
  auto s = state(kRequired);
  const auto g = s.strategy().required_grammar(s.matcher().tools().get(), false);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->grammars.at(0).lark_grammar->starts_with("start: \"<tool_call>\""));
  EXPECT_FALSE(s.strategy().required_boundary());
}

TEST(ToolCallState, StreamingParseAsTheOutputGrows) {
  struct Step {
    std::string text;
    bool could_be, has_calls;
    std::size_t calls;
    std::optional<std::string> content;
  };
  const std::vector<Step> steps = {
      {"Let me", false, false, 0, "Let me"},
      {"Let me check. <tool_call>", true, false, 0, "Let me check. <tool_call>"},
      {"Let me check. <tool_call>{\"name\":\"f\",", true, false, 0, "Let me check. <tool_call>{\"name\":\"f\","},
      {"Let me check. " + kCall, false, true, 1, "Let me check. "},
  };
  auto s = state(kAuto);
  for (const auto& step : steps) {
    const auto out = unwrap(s.parse_streaming(step.text, step.text, false, false));
    EXPECT_EQ(out.could_be_tool_call, step.could_be) << step.text;
    EXPECT_EQ(out.has_tool_calls, step.has_calls) << step.text;
    EXPECT_EQ(out.tool_calls.size(), step.calls) << step.text;
    EXPECT_EQ(out.content, step.content) << step.text;
    EXPECT_FALSE(out.reasoning_content);
  }
  // A delta that was all reasoning has nothing to parse.
  const auto none = unwrap(s.parse_streaming(std::nullopt, "<think>", true, false));
  EXPECT_FALSE(none.content);
  EXPECT_FALSE(none.could_be_tool_call);
  // Without content and without reasoning the raw delta is parsed.
  EXPECT_EQ(unwrap(s.parse_streaming(std::nullopt, kCall, false, false)).tool_calls.size(), 1u);
  // A required choice fails on text that is no call once the output has
  // ended, not on a piece of text before the call.
  auto required = state(kRequired);
  const auto before_call = unwrap(required.parse_streaming("Hi", "Hi", false, false));
  EXPECT_EQ(before_call.content, "Hi");
  EXPECT_FALSE(before_call.has_tool_calls);
  EXPECT_EQ(unwrap(required.parse_streaming(kCall, kCall, false, false)).tool_calls.size(), 1u);
  EXPECT_EQ(error_text(state(kRequired).parse_streaming("Hi", "Hi", false, true)),
            "Tool choice was required but no tools were called.");
}

TEST(ToolCallState, FinalAnswerOfTheTextStrategy) {
  auto s = state(kRequired);
  const auto out = unwrap(s.finalize_for_response("Sure. " + kCall, std::nullopt, "thought"));
  ASSERT_EQ(out.tool_calls.size(), 1u);
  EXPECT_EQ(out.tool_calls[0].function.arguments, "{\"a\":1}");
  EXPECT_EQ(out.content, "Sure. ");
  EXPECT_EQ(out.reasoning_content, "thought");
  EXPECT_TRUE(out.has_tool_calls);
  EXPECT_TRUE(s.call_satisfied());
  // Given content is parsed instead of the whole text.
  const auto c = unwrap(state(kAuto).finalize_for_response(kCall, std::string("plain"), std::nullopt));
  EXPECT_TRUE(c.tool_calls.empty());
  EXPECT_EQ(c.content, "plain");
}

TEST(ToolCallState, HarmonyStrategyFollowsTokens) {
  testing::harmony_test_encoding();
  // The choice None does not stop the Harmony strategy from reporting calls.
  auto s = state(ToolChoice{ToolChoice::None{}}, tools_f(), ToolCallFormat::Harmony);
  auto& strategy = s.strategy();
  EXPECT_FALSE(strategy.required_boundary());
  for (uint32_t id : harmony_ids("<|channel|>analysis<|message|>Use f.<|end|><|start|>assistant"))
    strategy.observe_token(id, {});
  EXPECT_TRUE(strategy.required_boundary());
  EXPECT_EQ(strategy.reasoning_delta(), "Use f.");
  for (uint32_t id : harmony_ids("<|channel|>commentary to=functions.f <|constrain|>json<|message|>"))
    strategy.observe_token(id, {});
  // No grammar under None; the strategy would offer one otherwise.
  EXPECT_FALSE(s.maybe_activate_continuation_grammar(std::nullopt));
  for (uint32_t id : harmony_ids("{\"a\":1}<|call|>")) strategy.observe_token(id, {});
  EXPECT_TRUE(strategy.has_tool_calls());

  const auto streaming = unwrap(s.parse_streaming(std::string("x"), "x", false, false));
  EXPECT_TRUE(streaming.tool_calls.empty());
  EXPECT_EQ(streaming.content, "x");
  const auto last = unwrap(s.parse_streaming(std::nullopt, "", false, true));
  ASSERT_EQ(last.tool_calls.size(), 1u);
  EXPECT_EQ(last.tool_calls[0].function.name, "f");
  EXPECT_EQ(last.tool_calls[0].function.arguments, "{\"a\":1}");
  EXPECT_TRUE(last.has_tool_calls);
}

TEST(ToolCallState, HarmonyContinuationGrammarForTheCallJustBegun) {
  testing::harmony_test_encoding();
  auto s = state(kAuto, tools_f(), ToolCallFormat::Harmony);
  EXPECT_FALSE(s.maybe_activate_continuation_grammar(std::nullopt));
  for (uint32_t id : harmony_ids("<|channel|>commentary to=functions.f <|constrain|>json<|message|>"))
    s.strategy().observe_token(id, {});
  const auto g = s.maybe_activate_continuation_grammar(std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->grammars.at(0).json_schema->dump(), R"({"type":"object"})");
  EXPECT_FALSE(s.maybe_activate_continuation_grammar(std::nullopt));  // once per call
  const auto req = s.strategy().required_grammar(s.matcher().tools().get(), true);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->grammars.at(0).lark_grammar->starts_with("start: <|end|> <|start|> \"assistant\""));
}

TEST(ToolCallState, HarmonyFinalAnswer) {
  testing::harmony_test_encoding();
  auto s = state(kRequired, tools_f(), ToolCallFormat::Harmony);
  for (uint32_t id : harmony_ids(
           "<|channel|>analysis<|message|>plan<|end|><|start|>assistant<|channel|>commentary to=functions.f "
           "<|constrain|>json<|message|>{}<|call|><|start|>assistant<|channel|>commentary to=functions.f "
           "<|constrain|>json<|message|>{\"b\":2}<|call|>"))
    s.strategy().observe_token(id, {});
  s.strategy().finalize();
  const auto out = unwrap(s.finalize_for_response("ignored", std::string("ignored"), std::string("ignored")));
  ASSERT_EQ(out.tool_calls.size(), 2u);
  EXPECT_EQ(out.tool_calls[0].index, 0u);
  EXPECT_EQ(out.tool_calls[1].index, 1u);
  EXPECT_TRUE(out.tool_calls[1].id.starts_with("call_"));
  EXPECT_FALSE(out.content);
  EXPECT_EQ(out.reasoning_content, "plan");
  EXPECT_TRUE(s.call_satisfied());
}

TEST(ToolCallState, TextStrategyHasNoTextOfItsOwn) {
  TextToolCallStrategy t(ToolCallFormat::Qwen);
  t.observe_token(1, {});
  t.finalize();
  EXPECT_FALSE(t.content_delta());
  EXPECT_FALSE(t.reasoning_delta());
  EXPECT_FALSE(t.content());
  EXPECT_FALSE(t.reasoning_content());
  EXPECT_FALSE(t.has_tool_calls());
  EXPECT_TRUE(t.finalize_tool_calls().empty());
  EXPECT_FALSE(t.continuation_grammar(std::nullopt, nullptr));
}

}  // namespace
}  // namespace corrin_core
