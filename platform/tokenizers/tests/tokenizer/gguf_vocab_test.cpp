// Tokenizers made from GGUF-style arrays: the checks, the two kinds, and
// which tokens become special.
#include "tokenizers/gguf_vocab.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;

GgufVocab tiny_gpt2() {
  GgufVocab v;
  v.model = "gpt2";
  v.tokens = {"a", "b", "ab", "<eos>", "<bos>"};
  v.merges = std::vector<std::string>{"a b"};
  v.eos_token_id = 3;
  return v;
}

std::string error_of(GgufVocab v) {
  auto r = from_gguf_vocab(std::move(v));
  return r ? std::string("(no error)") : r.error().message();
}

TEST(GgufVocab, Refusals) {
  struct Case {
    const char* name;
    std::function<void(GgufVocab&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"eos_out_of_bounds", [](GgufVocab& v) { v.eos_token_id = 5; }, "GGUF `eos` token id 5 is out of bounds for vocab size 5"},
      {"bos_out_of_bounds", [](GgufVocab& v) { v.bos_token_id = 9; }, "GGUF `bos` token id 9 is out of bounds for vocab size 5"},
      {"unk_out_of_bounds", [](GgufVocab& v) { v.unknown_token_id = 5; }, "GGUF `unk` token id 5 is out of bounds for vocab size 5"},
      {"empty_vocab", [](GgufVocab& v) { v.tokens.clear(); v.eos_token_id = 0; }, "GGUF `eos` token id 0 is out of bounds for vocab size 0"},
      {"unknown_model", [](GgufVocab& v) { v.model = "bert"; }, "Tokenizer model `bert` not supported."},
      {"model_case_matters", [](GgufVocab& v) { v.model = "GPT2"; }, "Tokenizer model `GPT2` not supported."},
      {"no_merges", [](GgufVocab& v) { v.merges.reset(); }, "BPE tokenizer must include merges"},
      {"merge_without_space", [](GgufVocab& v) { v.merges = std::vector<std::string>{"ab"}; }, "Failed to convert split into 2-tuple"},
      {"llama_without_scores", [](GgufVocab& v) { v.model = "llama"; }, "`llama` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`"},
      {"replit_without_scores", [](GgufVocab& v) { v.model = "replit"; }, "`replit` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`"},
  };
  for (const auto& c : cases) {
    GgufVocab v = tiny_gpt2();
    c.edit(v);
    EXPECT_EQ(error_of(std::move(v)), c.message) << c.name;
  }
}

TEST(GgufVocab, MergeSplitsAtTheFirstSpaceOnly) {
  GgufVocab v = tiny_gpt2();
  v.tokens = {"a", "b c", "ab c", "<eos>"};
  v.merges = std::vector<std::string>{"a b c"};
  const GgufTokenizer g = ok(from_gguf_vocab(std::move(v)));
  EXPECT_EQ(g.tokenizer.token_to_id("ab c"), 2u);
}

TEST(GgufVocab, Gpt2WithoutBosAddsOnlyEosAsSpecial) {
  const GgufTokenizer g = ok(from_gguf_vocab(tiny_gpt2()));
  EXPECT_EQ(g.kind, VocabKind::Bpe);
  EXPECT_STREQ(to_string(g.kind), "Bpe");
  EXPECT_FALSE(g.bos.has_value());
  EXPECT_EQ(g.eos, "<eos>");
  EXPECT_FALSE(g.unk.has_value());
  ASSERT_EQ(g.tokenizer.added_tokens().size(), 1u);
  EXPECT_EQ(g.tokenizer.added_tokens()[0].content, "<eos>");
  EXPECT_TRUE(g.tokenizer.is_special(3));
  EXPECT_FALSE(g.tokenizer.is_special(4));
  // No bos is put in front, even with special tokens asked for.
  EXPECT_EQ(ok(g.tokenizer.encode("ab<eos>", true)), (std::vector<uint32_t>{2, 3}));
}

TEST(GgufVocab, TokenTypesMakeSpecialsOnlyWhenEveryTokenHasOne) {
  GgufVocab v = tiny_gpt2();
  v.bos_token_id = 4;
  v.token_types = std::vector<int32_t>{1, 1, 1, 3, 3};
  v.tokens.push_back("<tool>");
  v.token_types->push_back(4);
  const GgufTokenizer g = ok(from_gguf_vocab(v));
  EXPECT_EQ(g.special_count, 3u);
  EXPECT_EQ(g.bos, "<bos>");
  EXPECT_TRUE(g.tokenizer.is_special(5));
  EXPECT_EQ(g.tokenizer.vocab_size(), 6u);
  v.token_types->pop_back();
  const GgufTokenizer short_types = ok(from_gguf_vocab(v));
  EXPECT_EQ(short_types.special_count, 0u);
  EXPECT_FALSE(short_types.tokenizer.is_special(5));
}

TEST(GgufVocab, LaterDuplicateTokenWins) {
  GgufVocab v = tiny_gpt2();
  v.tokens.push_back("ab");
  const GgufTokenizer g = ok(from_gguf_vocab(std::move(v)));
  EXPECT_EQ(ok(g.tokenizer.encode("ab", false)), (std::vector<uint32_t>{5}));
}

GgufVocab tiny_llama(std::optional<uint32_t> unk) {
  GgufVocab v;
  v.model = "llama";
  v.tokens = {"<unk>", "<s>", "</s>", "<0x0A>", "\xE2\x96\x81Hi", "\xE2\x96\x81", "x"};
  v.scores = std::vector<float>{0, 0, 0, 0, -1, -2, -3};
  v.token_types = std::vector<int32_t>{2, 3, 3, kTokenByte, 1, 1, 1};
  v.bos_token_id = 1;
  v.eos_token_id = 2;
  v.unknown_token_id = unk;
  return v;
}

TEST(GgufVocab, LlamaUnigramWithSpacesBytesAndSpecials) {
  const GgufTokenizer g = ok(from_gguf_vocab(tiny_llama(std::nullopt)));
  EXPECT_EQ(g.kind, VocabKind::Unigram);
  EXPECT_FALSE(g.unk.has_value());
  EXPECT_EQ(g.bos, "<s>");
  // Token 0 is the model's unknown token and special, though `unk` is absent.
  EXPECT_TRUE(g.tokenizer.is_special(0));
  EXPECT_EQ(ok(g.tokenizer.encode("<s>Hi Hi\nx", false)), (std::vector<uint32_t>{1, 4, 4, 3, 6}));
  // The byte token stays ordinary: skipping specials keeps the newline.
  EXPECT_FALSE(g.tokenizer.is_special(3));
  EXPECT_EQ(ok(g.tokenizer.decode(std::vector<uint32_t>{1, 4, 4, 3, 6, 2}, true)), "Hi Hi\nx");
  // Characters with no token and no byte token become the unknown token.
  EXPECT_EQ(ok(g.tokenizer.encode("Hi\xC3\xA9\xC3\xA9", false)), (std::vector<uint32_t>{4, 0}));
  EXPECT_EQ(ok(from_gguf_vocab(tiny_llama(0))).unk, "<unk>");
}

TEST(GgufVocab, UnigramVocabularyIsCutToTheShorterList) {
  GgufVocab v = tiny_llama(6);
  v.scores->resize(5);  // token 6 has no score: the unknown id is out of the model
  const auto r = from_gguf_vocab(std::move(v));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unigram: the unknown token id 6 is outside the vocabulary of 5 tokens");
}

TEST(GgufVocab, PatternByPreTokenizerName) {
  EXPECT_NE(std::string(gguf_split_pattern(std::string("llama-bpe"))).find("\\p{N}{1,3}"), std::string::npos);
  EXPECT_EQ(std::string(gguf_split_pattern(std::nullopt)),
            R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
  EXPECT_STREQ(gguf_split_pattern(std::string("qwen2")), gguf_split_pattern(std::nullopt));
}

}  // namespace
}  // namespace tokenizers
