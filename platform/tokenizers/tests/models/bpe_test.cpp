#include "models/bpe.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;

models::BpeOptions letters(std::vector<std::pair<std::string, std::string>> merges) {
  models::BpeOptions o;
  uint32_t id = 0;
  for (char c = 'a'; c <= 'e'; ++c) o.vocab.emplace_back(std::string(1, c), id++);
  for (const auto& [a, b] : merges) o.vocab.emplace_back(a + b, id++);
  o.merges = std::move(merges);
  return o;
}

std::vector<uint32_t> tokenize(const Model& m, std::string_view text) {
  std::vector<uint32_t> ids;
  ok(m.tokenize(text, ids));
  return ids;
}

TEST(Bpe, LowestRankFirstThenLeftmost) {
  // ids: a0 b1 c2 d3 e4, bc5, ab6, aa7
  const auto m = ok(models::bpe(letters({{"b", "c"}, {"a", "b"}, {"a", "a"}})));
  EXPECT_EQ(tokenize(*m, "abc"), (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(tokenize(*m, "aaa"), (std::vector<uint32_t>{7, 0}));
  EXPECT_EQ(tokenize(*m, "ab"), (std::vector<uint32_t>{6}));
}

TEST(Bpe, HeapAndScanMergeAlike) {
  auto o = letters({{"a", "b"}, {"b", "a"}, {"ab", "a"}, {"c", "c"}, {"cc", "cc"}, {"ba", "b"}, {"d", "e"}, {"a", "a"}});
  const auto bpe = ok(Bpe::build(std::move(o)));
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint32_t> sym(1 + rng() % 60);
    for (auto& s : sym) s = rng() % 5;
    auto scan = sym, heap = sym;
    bpe->merge(scan, 64);
    bpe->merge(heap, 2);
    EXPECT_EQ(scan, heap);
  }
}

TEST(Bpe, ByteFallbackUnknownAndErrors) {
  models::BpeOptions o;
  o.vocab = {{"<unk>", 0}, {"a", 1}, {"<0xE4>", 2}, {"<0xBD>", 3}, {"<0xA0>", 4}};
  o.byte_fallback = true;
  o.unk_token = "<unk>";
  const auto fb = ok(models::bpe(o));
  EXPECT_EQ(tokenize(*fb, "a\xE4\xBD\xA0"), (std::vector<uint32_t>{1, 2, 3, 4}));
  // No byte tokens for é: the unknown token, fused when asked.
  EXPECT_EQ(tokenize(*fb, "\xC3\xA9\xC3\xA9" "a"), (std::vector<uint32_t>{0, 0, 1}));
  o.fuse_unk = true;
  EXPECT_EQ(tokenize(*ok(models::bpe(o)), "\xC3\xA9\xC3\xA9" "a"), (std::vector<uint32_t>{0, 1}));
  o.unk_token.reset();
  std::vector<uint32_t> ids;
  const auto r = ok(models::bpe(o))->tokenize("\xC3\xA9", ids);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no token for `\xC3\xA9` and the model has no unknown token");
}

TEST(Bpe, IgnoreMergesTakesWholeTokens) {
  auto o = letters({{"a", "b"}});
  o.vocab.emplace_back("abc", 6);
  EXPECT_EQ(tokenize(*ok(models::bpe(o)), "abc"), (std::vector<uint32_t>{5, 2}));
  o.ignore_merges = true;
  EXPECT_EQ(tokenize(*ok(models::bpe(o)), "abc"), (std::vector<uint32_t>{6}));
}

TEST(Bpe, BadMergesAreErrors) {
  EXPECT_FALSE(models::bpe(letters({{"a", "z"}})).has_value());
  auto o = letters({});
  o.merges = {{"a", "b"}};  // "ab" missing
  const auto r = models::bpe(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "BPE: merge 0 makes `ab`, which is not in the vocabulary");
}

TEST(Bpe, LaterDuplicateTextWins) {
  models::BpeOptions o;
  o.vocab = {{"a", 0}, {"a", 1}};
  const auto m = ok(models::bpe(o));
  EXPECT_EQ(tokenize(*m, "a"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(*m->id_to_token(0), "a");
}

TEST(Unigram, BestScoringSegmentation) {
  const auto m = ok(models::unigram({{"<unk>", 0}, {"a", -1}, {"b", -1}, {"ab", -1.5}, {"abc", -4}, {"c", -2}}, 0, false));
  EXPECT_EQ(tokenize(*m, "ab"), (std::vector<uint32_t>{3}));
  EXPECT_EQ(tokenize(*m, "abc"), (std::vector<uint32_t>{3, 5}));
  // Unknown characters fuse into one unknown token.
  EXPECT_EQ(tokenize(*m, "xya"), (std::vector<uint32_t>{0, 1}));
  EXPECT_FALSE(models::unigram({{"a", 0}}, 5, false).has_value());
}

}  // namespace
}  // namespace tokenizers

namespace tokenizers {
namespace {

TEST(Bpe, RemembersWordsPerModel) {
  // Two models that split the same word differently, used in turn on one
  // thread: each must keep giving its own answer.
  const auto merge_ab = ok(models::bpe(letters({{"a", "b"}})));
  const auto merge_bc = ok(models::bpe(letters({{"b", "c"}})));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(tokenize(*merge_ab, "abc"), (std::vector<uint32_t>{5, 2}));
    EXPECT_EQ(tokenize(*merge_bc, "abc"), (std::vector<uint32_t>{0, 5}));
  }
}

}  // namespace
}  // namespace tokenizers
