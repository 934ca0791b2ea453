// Added tokens: found before pre-tokenization, with their flags, and the
// ids they take.
#include <gtest/gtest.h>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;

// A whitespace-split word-level-like BPE over single letters and " ".
Tokenizer letters_tokenizer() {
  models::BpeOptions o;
  uint32_t id = 0;
  for (char c : std::string(" abcdefghijklmnopqrstuvwxyz<>|")) o.vocab.emplace_back(std::string(1, c), id++);
  Tokenizer tok(ok(models::bpe(std::move(o))));
  return tok;
}

AddedToken token(std::string text, bool special, bool lstrip = false, bool rstrip = false, bool single_word = false,
                 bool normalized = false) {
  AddedToken t;
  t.content = std::move(text);
  t.special = special;
  t.lstrip = lstrip;
  t.rstrip = rstrip;
  t.single_word = single_word;
  t.normalized = normalized;
  return t;
}

TEST(AddedTokens, NewTextsTakeNextFreeIdsVocabularyTextsKeepTheirs) {
  Tokenizer tok = letters_tokenizer();
  const std::size_t base = tok.vocab_size(false);
  const std::vector<AddedToken> list = {token("<x>", true), token("a", true), token("<y>", false), token("<x>", false)};
  EXPECT_EQ(tok.add_tokens(list), 3u);
  EXPECT_EQ(tok.token_to_id("<x>"), base);
  EXPECT_EQ(tok.token_to_id("a"), 1u);
  EXPECT_EQ(tok.token_to_id("<y>"), base + 1);
  EXPECT_EQ(tok.vocab_size(), base + 2);
  EXPECT_TRUE(tok.is_special(static_cast<uint32_t>(base)));
  EXPECT_FALSE(tok.is_special(static_cast<uint32_t>(base + 1)));
}

TEST(AddedTokens, LongestMatchAndFlags) {
  Tokenizer tok = letters_tokenizer();
  const uint32_t n = static_cast<uint32_t>(tok.vocab_size(false));
  const std::vector<AddedToken> list = {
      token("<a>", true),                     // n
      token("<a><b>", true),                  // n+1
      token("<l>", true, true, false),        // n+2, takes spaces on its left
      token("<r>", true, false, true),        // n+3, takes spaces on its right
      token("cat", false, false, false, true),  // n+4, whole words only
  };
  tok.add_tokens(list);
  const auto sp = *tok.token_to_id(" ");
  const auto x = *tok.token_to_id("x");
  EXPECT_EQ(ok(tok.encode("x<a><b>x<a>", false)), (std::vector<uint32_t>{x, n + 1, x, n}));
  EXPECT_EQ(ok(tok.encode("x  <l>  x", false)), (std::vector<uint32_t>{x, n + 2, sp, sp, x}));
  EXPECT_EQ(ok(tok.encode("x  <r>  x", false)), (std::vector<uint32_t>{x, sp, sp, n + 3, x}));
  const auto c = *tok.token_to_id("c"), a = *tok.token_to_id("a"), t = *tok.token_to_id("t");
  EXPECT_EQ(ok(tok.encode("cat x", false)), (std::vector<uint32_t>{n + 4, sp, x}));
  EXPECT_EQ(ok(tok.encode("xcat", false)), (std::vector<uint32_t>{x, c, a, t}));
  // Special parsing off: special tokens are text, the others still match.
  const auto lt = *tok.token_to_id("<"), gt = *tok.token_to_id(">");
  EXPECT_EQ(ok(tok.encode("<a> cat", false, false)), (std::vector<uint32_t>{lt, a, gt, sp, n + 4}));
}

TEST(AddedTokens, NormalizedTokensMatchAfterNormalization) {
  Tokenizer tok = letters_tokenizer();
  tok.set_normalizer(normalizers::lowercase());
  const uint32_t n = static_cast<uint32_t>(tok.vocab_size(false));
  const std::vector<AddedToken> list = {token("hey", false, false, false, false, true),
                                        token("ABC", false, false, false, false, false)};
  tok.add_tokens(list);
  EXPECT_EQ(ok(tok.encode("HEY", false)), (std::vector<uint32_t>{n}));
  // A raw token is matched in the text as given, before lowercasing.
  EXPECT_EQ(ok(tok.encode("ABC", false)), (std::vector<uint32_t>{n + 1}));
}

TEST(PostProcessor, TemplateAddsSpecialTokensOnlyWhenAsked) {
  Tokenizer tok = letters_tokenizer();
  post_processors::TemplateItem bos{false, {100}}, seq{true, {}}, eos{false, {101, 102}};
  tok.set_post_processor(post_processors::template_processing({bos, seq, eos}));
  const auto a = *tok.token_to_id("a");
  EXPECT_EQ(ok(tok.encode("a", true)), (std::vector<uint32_t>{100, a, 101, 102}));
  EXPECT_EQ(ok(tok.encode("a", false)), (std::vector<uint32_t>{a}));
}

}  // namespace
}  // namespace tokenizers
