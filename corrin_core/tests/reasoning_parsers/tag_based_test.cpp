#include "reasoning_parsers/tag_based.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corrin_core {
namespace {

void feed(TagReasoningContext& p, std::string_view s) {
  p.process_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(TagReasoning, TagSplitAcrossPiecesIsHeldBack) {
  auto p = TagReasoningContext::with_tags("<think>", "</think>");
  feed(p, "<thi");
  EXPECT_EQ(p.get_content_delta(), std::nullopt);
  EXPECT_EQ(p.get_reasoning_delta(), std::nullopt);
  feed(p, "nk>abc");
  EXPECT_EQ(p.get_reasoning_delta(), "abc");
  EXPECT_EQ(p.get_content_delta(), std::nullopt);
  feed(p, "</think>Hi");
  EXPECT_EQ(p.get_content_delta(), "Hi");
  EXPECT_EQ(p.reasoning_content(), "abc");
  EXPECT_EQ(p.content(), "Hi");
}

TEST(TagReasoning, WholeTextsByCase) {
  struct Case {
    const char* name;
    TagReasoningContext parser;
    bool start_inside;
    std::vector<std::string> pieces;
    std::optional<std::string> reasoning, content;
  };
  std::vector<Case> cases;
  cases.push_back({"starts inside", TagReasoningContext::with_tags("<think>", "</think>"), true,
                   {"abc</think>Hi"}, "abc", "Hi"});
  cases.push_back({"stray end tag", TagReasoningContext::with_tags("<think>", "</think>"), false,
                   {"abc</think>Hi"}, std::nullopt, "abcHi"});
  cases.push_back({"implicit thinking", TagReasoningContext::new_gemma_channel_with_implicit_thinking(),
                   false, {"thou", "ght\nplan<chan", "nel|>answer"}, "plan", "answer"});
  cases.push_back({"channel prefix stripped", TagReasoningContext::new_gemma_channel(), false,
                   {"<|channel>", "thought", "\n", "plan", "<channel|>", "answer"}, "plan", "answer"});
  cases.push_back({"gemma thought tags", TagReasoningContext::new_gemma_thought(), false,
                   {"<unused94>thought\nx<unused95>y"}, "x", "y"});
  cases.push_back({"only reasoning", TagReasoningContext::with_tags("<think>", "</think>"), false,
                   {"<think>deep"}, "deep", std::nullopt});
  cases.push_back({"two blocks", TagReasoningContext::with_tags("<think>", "</think>"), false,
                   {"a<think>b</think>c<think>d</think>e"}, "bd", "ace"});
  for (auto& c : cases) {
    c.parser.set_in_reasoning(c.start_inside);
    for (const auto& piece : c.pieces) feed(c.parser, piece);
    c.parser.finalize();
    EXPECT_EQ(c.parser.reasoning_content(), c.reasoning) << c.name;
    EXPECT_EQ(c.parser.content(), c.content) << c.name;
  }
}

TEST(TagReasoning, ShortestPartialSuffixIsHeld) {
  auto p = TagReasoningContext::with_tags("<think>", "</think>");
  feed(p, "a<th");
  EXPECT_EQ(p.get_content_delta(), "a");
  feed(p, "x <<");
  EXPECT_EQ(p.get_content_delta(), "<thx <");  // only the last "<" is held
  p.finalize();
  EXPECT_EQ(p.get_content_delta(), "<");  // released to the side the parser is on
}

TEST(TagReasoning, HeldLessThanGoesToReasoningWhenInside) {
  auto p = TagReasoningContext::with_tags("<think>", "</think>");
  feed(p, "<think>x<");
  EXPECT_EQ(p.get_reasoning_delta(), "x");
  p.finalize();
  EXPECT_EQ(p.reasoning_content(), "x<");
  EXPECT_EQ(p.content(), std::nullopt);
}

TEST(TagReasoning, SplitCharacterIsHandedOutWhole) {
  auto p = TagReasoningContext::with_tags("<think>", "</think>");
  const uint8_t first[] = {'a', 0xE2, 0x82};
  const uint8_t second[] = {0xAC};
  p.process_bytes(first);
  EXPECT_EQ(p.get_content_delta(), "a");
  p.process_bytes(second);
  EXPECT_EQ(p.get_content_delta(), "\xE2\x82\xAC");
  // Bytes that never complete become a replacement character at finalize.
  const uint8_t bad[] = {0xF0, 0x9F};
  p.process_bytes(bad);
  p.finalize();
  EXPECT_EQ(p.get_content_delta(), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corrin_core
