#include "pre_tokenizers/pre_tokenizer.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;
using Pieces = std::vector<std::string>;

Pieces run(const PreTokenizer& p, const std::string& text, bool at_start = true) {
  Pieces pieces;
  auto collect = [&](std::string_view piece, bool) -> Result<void> {
    pieces.emplace_back(piece);
    return {};
  };
  ok(p.split(text, at_start, PieceSink(collect)));
  return pieces;
}

TEST(PreTokenizers, OnlyTheFirstPieceBeginsTheInput) {
  std::vector<bool> starts;
  auto collect = [&](std::string_view, bool at_start) -> Result<void> {
    starts.push_back(at_start);
    return {};
  };
  const auto p = pre_tokenizers::sequence({pre_tokenizers::whitespace_split(), pre_tokenizers::digits(true)});
  ok(p->split("12 3", true, PieceSink(collect)));
  EXPECT_EQ(starts, (std::vector<bool>{true, false, false}));
}

TEST(SplitPreTokenizer, EveryBehavior) {
  struct Case {
    SplitBehavior behavior;
    bool invert;
    Pieces expected;
  };
  // Pattern "-" on "a-b--c-".
  const std::vector<Case> cases = {
      {SplitBehavior::Removed, false, {"a", "b", "c"}},
      {SplitBehavior::Isolated, false, {"a", "-", "b", "-", "-", "c", "-"}},
      {SplitBehavior::MergedWithPrevious, false, {"a-", "b--", "c-"}},
      {SplitBehavior::MergedWithNext, false, {"a", "-b", "-", "-c", "-"}},
      {SplitBehavior::Contiguous, false, {"a", "-", "b", "--", "c", "-"}},
      {SplitBehavior::Removed, true, {"-", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    const auto p = ok(pre_tokenizers::split("-", c.behavior, c.invert, false));
    EXPECT_EQ(run(*p, "a-b--c-"), c.expected) << static_cast<int>(c.behavior) << " invert " << c.invert;
  }
}

TEST(SplitPreTokenizer, RegexAndLiteralWithRegexCharacters) {
  const auto re = ok(pre_tokenizers::split(R"(\p{N}+)", SplitBehavior::Isolated, false));
  EXPECT_EQ(run(*re, "ab12cd٣٤"), (Pieces{"ab", "12", "cd", "٣٤"}));
  // A literal pattern is taken as it is, "." included.
  const auto lit = ok(pre_tokenizers::split("a.b", SplitBehavior::Removed, false, false));
  EXPECT_EQ(run(*lit, "xa.byaxb"), (Pieces{"x", "yaxb"}));
}

TEST(SplitPreTokenizer, BadExpressionIsAnError) {
  const auto r = pre_tokenizers::split("(unclosed", SplitBehavior::Isolated, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid regular expression"), std::string::npos);
}

TEST(ByteLevelPreTokenizer, Gpt2SplitAndPrefixSpace) {
  const auto p = pre_tokenizers::byte_level(true, true);
  EXPECT_EQ(run(*p, "Hello world's 42!"),
            (Pieces{"\xC4\xA0Hello", "\xC4\xA0world", "'s", "\xC4\xA0" "42", "!"}));
  const auto plain = pre_tokenizers::byte_level(false, false);
  EXPECT_EQ(run(*plain, "a b\n"), (Pieces{"a\xC4\xA0" "b\xC4\x8A"}));
}

TEST(DigitsPreTokenizer, IndividualOrRuns) {
  EXPECT_EQ(run(*pre_tokenizers::digits(true), "a123b4"), (Pieces{"a", "1", "2", "3", "b", "4"}));
  EXPECT_EQ(run(*pre_tokenizers::digits(false), "a123b4"), (Pieces{"a", "123", "b", "4"}));
}

TEST(WhitespacePreTokenizers, WordsAndPunctuation) {
  EXPECT_EQ(run(*pre_tokenizers::whitespace(), "Hi, you\tthere!"), (Pieces{"Hi", ",", "you", "there", "!"}));
  EXPECT_EQ(run(*pre_tokenizers::whitespace_split(), " Hi,  you "), (Pieces{"Hi,", "you"}));
}

TEST(MetaspacePreTokenizer, ReplacesSpacesAndPrepends) {
  const std::string m = "\xE2\x96\x81";
  EXPECT_EQ(run(*pre_tokenizers::metaspace(m, PrependScheme::Always, true), "Hi  you"),
            (Pieces{m + "Hi", m, m + "you"}));
  EXPECT_EQ(run(*pre_tokenizers::metaspace(m, PrependScheme::Always, false), "Hi you"), (Pieces{m + "Hi" + m + "you"}));
  // "first" only prepends at the very start of the input.
  const auto first = pre_tokenizers::metaspace(m, PrependScheme::First, false);
  EXPECT_EQ(run(*first, "Hi", true), (Pieces{m + "Hi"}));
  EXPECT_EQ(run(*first, "Hi", false), (Pieces{"Hi"}));
  EXPECT_EQ(run(*pre_tokenizers::metaspace(m, PrependScheme::Never, false), "Hi"), (Pieces{"Hi"}));
}

TEST(SequencePreTokenizer, RunsStepsInOrder) {
  const auto p = pre_tokenizers::sequence({pre_tokenizers::whitespace_split(), pre_tokenizers::digits(true)});
  EXPECT_EQ(run(*p, "ab12 c"), (Pieces{"ab", "1", "2", "c"}));
}

}  // namespace
}  // namespace tokenizers
