#include "reasoning_parsers/harmony.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tools/harmony_vocab.h"

namespace corrin_core {
namespace {

using testing::harmony_ids;
using testing::unwrap;

HarmonyContext context() {
  testing::harmony_test_encoding();
  return unwrap(HarmonyContext::create());
}

void feed(HarmonyContext& c, std::string_view text) {
  for (uint32_t id : harmony_ids(text)) c.process_token(id);
}

TEST(HarmonyContext, AnalysisThenFinal) {
  auto c = context();
  feed(c, "<|channel|>analysis<|message|>Think first.<|end|><|start|>assistant<|channel|>final<|message|>Answer.");
  c.process_eos();
  EXPECT_EQ(c.analysis(), "Think first.");
  EXPECT_EQ(c.final_content(), "Answer.");
  EXPECT_EQ(c.get_reasoning_delta(), "Think first.");
  EXPECT_EQ(c.get_reasoning_delta(), std::nullopt);
  EXPECT_TRUE(c.finalize_tool_calls().empty());
  EXPECT_EQ(c.last_channel(), HarmonyChannel::Final);
}

TEST(HarmonyContext, DeltasPerTokenAndChannel) {
  auto c = context();
  HarmonyDeltas d;
  for (uint32_t id : harmony_ids("<|channel|>analysis<|message|>ab")) d = c.process_token(id);
  EXPECT_EQ(d.analysis, "b");
  EXPECT_EQ(d.channel, HarmonyChannel::Analysis);
  EXPECT_FALSE(d.final_text);
}

TEST(HarmonyContext, ACallToAFunctionEndsAtTheEndOfTheOutput) {
  auto c = context();
  feed(c, "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>{\"city\":\"Paris\"}<|call|>");
  EXPECT_TRUE(c.has_tool_calls());
  EXPECT_TRUE(c.take_new_call_started());
  EXPECT_FALSE(c.take_new_call_started());
  EXPECT_EQ(c.current_recipient(), "functions.get_weather");
  EXPECT_TRUE(c.commentary().empty());  // call text is no reasoning
  c.process_eos();
  const auto calls = c.finalize_tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "get_weather");
  EXPECT_EQ(calls[0].arguments, "{\"city\":\"Paris\"}");
  EXPECT_TRUE(calls[0].id.starts_with("call_"));
  EXPECT_EQ(calls[0].id.size(), 5u + 36u);
  EXPECT_TRUE(c.finalize_tool_calls().empty());
}

TEST(HarmonyContext, ConsecutiveCallsComeOutInOrder) {
  auto c = context();
  feed(c, "<|channel|>commentary to=functions.a <|constrain|>json<|message|>{}<|call|>"
          "<|start|>assistant<|channel|>commentary to=browser.search <|constrain|>json<|message|>{\"q\":1}<|call|>"
          "<|start|>assistant<|channel|>commentary to=functions.a <|constrain|>json<|message|>{\"n\":2}<|call|>");
  const auto calls = c.finalize_tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_EQ(calls[1].name, "browser.search");
  EXPECT_EQ(calls[1].arguments, "{\"q\":1}");
  // A second message to the same tool is a call of its own.
  EXPECT_EQ(calls[2].name, "a");
  EXPECT_EQ(calls[2].arguments, "{\"n\":2}");
  EXPECT_NE(calls[0].id, calls[2].id);
}

TEST(HarmonyContext, RecipientsThatAreTools) {
  struct Case {
    const char* recipient;
    bool tool;
  };
  for (const Case& k : {Case{"python", true}, Case{"browser.open", true}, Case{"functions.f", true},
                        Case{"assistant", false}, Case{"pythonic", false}}) {
    auto c = context();
    feed(c, std::string("<|channel|>commentary to=") + k.recipient + "<|message|>x");
    EXPECT_EQ(c.has_tool_calls(), k.tool) << k.recipient;
    EXPECT_EQ(c.commentary(), k.tool ? "" : "x") << k.recipient;
  }
  EXPECT_EQ(extract_tool_name("functions.get_weather"), "get_weather");
  EXPECT_EQ(extract_tool_name("functions."), "");
  EXPECT_EQ(extract_tool_name("python"), "python");
  EXPECT_EQ(extract_tool_name("browser.search"), "browser.search");
}

TEST(HarmonyContext, TextBeforeAnyChannelIsFinalContent) {
  auto c = context();
  feed(c, "<|message|>Hello");
  EXPECT_EQ(c.final_content(), "Hello");
  EXPECT_FALSE(c.last_channel());
}

TEST(HarmonyContext, ASecondMessageOnAChannelIsCopiedWhole) {
  auto c = context();
  feed(c, "<|channel|>analysis<|message|>first part<|end|>"
          "<|start|>assistant<|channel|>commentary<|message|>note<|end|>"
          "<|start|>assistant<|channel|>analysis<|message|>second<|end|>");
  EXPECT_EQ(c.analysis(), "first partsecond");
  EXPECT_EQ(c.commentary(), "note");
  // Deltas follow the order the text arrived in.
  EXPECT_EQ(c.get_reasoning_delta(), "first partnotesecond");
}

TEST(HarmonyContext, TokensOutOfPlaceAreSkipped) {
  auto c = context();
  feed(c, "<|call|><|channel|>final<|message|>ok<|start|> still");
  EXPECT_EQ(c.final_content(), "ok still");
  c.process_token(999999);  // outside the table
  EXPECT_EQ(c.final_content(), "ok still");
}

}  // namespace
}  // namespace corrin_core
