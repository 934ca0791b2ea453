#include "pipeline/chat_template/messages.h"

#include <gtest/gtest.h>

using corrin_core::pipeline::MessageMap;
using corrin_core::pipeline::MessageValue;
using corrin_core::pipeline::rewrite_for_family;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kGemma4 = "... <|tool_call>call:{{name}}<tool_call|> ...";
constexpr const char* kLiquid = "<|tool_call_start|>[...]<|tool_call_end|>";

MessageValue text(std::string s) { return MessageValue{std::move(s)}; }
MessageValue parts(std::vector<json> p) { return MessageValue{std::move(p)}; }

MessageMap tool_call_turn(std::string args) {
  json call = {{"type", "function"}, {"function", {{"name", "f"}, {"arguments", args}}}};
  return MessageMap{{"role", text("assistant")},
                    {"content", text("calling")},
                    {"tool_calls", parts({call})}};
}

const json& arguments(const MessageMap& m) {
  return (*m.find("tool_calls")->list())[0]["function"]["arguments"];
}

TEST(FamilyRewriteTest, Gemma4MergesToolRunsIntoOneUserTurn) {
  std::vector<MessageMap> in = {
      {{"role", text("user")}, {"content", text("hi")}},
      tool_call_turn(R"({"x": 1})"),
      {{"role", text("tool")}, {"name", text("f")}, {"content", text(R"({"ok": true})")},
       {"tool_call_id", text("1")}},
      {{"role", text("tool")}, {"content", text("done")}},
      {{"role", text("user")}, {"content", text("thanks")}},
  };
  auto out = rewrite_for_family(in, kGemma4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(*out[1].find("content"), text(""));
  EXPECT_EQ(out[1].entries()[1].first, "content");  // keeps its position
  EXPECT_EQ(arguments(out[1]), json({{"x", 1}}));
  const MessageMap& merged = out[2];
  ASSERT_EQ(merged.entries().size(), 2u);
  EXPECT_EQ(merged.entries()[0].first, "role");
  EXPECT_EQ(*merged.find("role"), text("user"));
  const auto& responses = *merged.find("tool_responses")->list();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].dump(), R"({"name":"f","response":{"ok":true}})");
  EXPECT_EQ(responses[1].dump(), R"({"name":"unknown","response":"done"})");
  EXPECT_EQ(out[3], in[4]);
}

TEST(FamilyRewriteTest, Gemma4KeepsMediaOfToolResults) {
  json text_part = {{"type", "text"}, {"text", "12"}};
  json image = {{"type", "image"}, {"image", "data:..."}};
  json text_part2 = {{"type", "text"}, {"text", "3"}};
  std::vector<MessageMap> in = {
      {{"role", text("tool")}, {"name", text("g")}, {"content", parts({text_part, image, text_part2})}},
      {{"role", text("assistant")}, {"content", text("ok")}},
      {{"role", text("tool")}, {"content", text("x y")}},
      {{"role", text("assistant")}},
  };
  auto out = rewrite_for_family(in, kGemma4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ((*out[0].find("tool_responses")->list())[0].dump(), R"({"name":"g","response":123})");
  EXPECT_EQ(*out[0].find("content"), parts({image}));
  EXPECT_EQ(*out[1].find("content"), text("ok"));  // assistant text without calls stays
  EXPECT_FALSE(out[2].contains("content"));
  EXPECT_EQ(*out[3].find("content"), text(""));  // assistant without content gets one
}

TEST(FamilyRewriteTest, LiquidEmptiesToolCallTurnsAndParsesObjectArguments) {
  std::vector<MessageMap> in = {tool_call_turn(R"({"q": "a"})"), tool_call_turn("[1, 2]"),
                                tool_call_turn("not json"),
                                {{"role", text("tool")}, {"content", text("r")}}};
  auto out = rewrite_for_family(in, kLiquid);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[0].find("content"), text(""));
  EXPECT_EQ(arguments(out[0]), json({{"q", "a"}}));
  EXPECT_EQ(arguments(out[1]), json("[1, 2]"));
  EXPECT_EQ(arguments(out[2]), json("not json"));
  EXPECT_EQ(out[3], in[3]);
}

TEST(FamilyRewriteTest, OtherTemplatesLeaveMessagesAlone) {
  std::vector<MessageMap> in = {tool_call_turn(R"({"q": "a"})"),
                                {{"role", text("tool")}, {"content", text("r")}}};
  EXPECT_EQ(rewrite_for_family(in, "{{ messages }} <|tool_call>"), in);
  // Both pairs: Gemma 4 only.
  auto both = rewrite_for_family(in, std::string(kGemma4) + kLiquid);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[1].contains("tool_responses"));
}

}  // namespace
