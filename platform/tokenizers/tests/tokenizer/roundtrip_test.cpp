// Encode then decode gives back any valid UTF-8 text; bad input gets an
// error; the streaming decoder hands out whole characters only.
#include <gtest/gtest.h>

#include <random>

#include "support/utf8.h"
#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;

// Random text drawn from the ranges that stress a tokenizer: ASCII words
// and punctuation, white space runs, Latin letters with combining marks,
// CJK, emoji with joiners and selectors, and the odd rare plane.
std::string random_text(std::mt19937& rng, std::size_t chars) {
  static const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {0x20, 0x7E},     {0x61, 0x7A},     {0x30, 0x39},     {0x09, 0x0D},     {0x20, 0x20},
      {0xA0, 0x24F},    {0x300, 0x36F},   {0x4E00, 0x9FFF}, {0x3000, 0x303F}, {0xFF00, 0xFFEF},
      {0x1F300, 0x1FAFF}, {0x200B, 0x200D}, {0xFE00, 0xFE0F}, {0x10000, 0x10FFFF}, {0x0, 0x1F},
  };
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, ranges.size() - 1);
  for (std::size_t i = 0; i < chars; ++i) {
    const auto [lo, hi] = ranges[pick(rng)];
    uint32_t cp = std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
    utf8::append(s, cp);
  }
  return s;
}

// A Llama-style unigram vocabulary: specials, the 256 byte tokens, a few
// pieces with "▁" for spaces.
GgufVocab llama_vocab() {
  GgufVocab v;
  v.model = "llama";
  v.tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0, 0, 0};
  std::vector<int32_t> types = {2, 3, 3};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    v.tokens.push_back(name);
    scores.push_back(0);
    types.push_back(kTokenByte);
  }
  const std::vector<std::pair<std::string, float>> pieces = {
      {"\xE2\x96\x81", -2},          {"\xE2\x96\x81H", -5}, {"ello", -6},         {"\xE2\x96\x81Hello", -3},
      {"\xE2\x96\x81world", -4},     {"\xE2\x96\x81wor", -5}, {"ld", -5},          {"H", -8},
      {"e", -7}, {"l", -7}, {"o", -7}, {"w", -8}, {"r", -8}, {"d", -8}, {"\xE4\xBD\xA0", -6},
  };
  for (const auto& [p, s] : pieces) {
    v.tokens.push_back(p);
    scores.push_back(s);
    types.push_back(kTokenNormal);
  }
  v.scores = scores;
  v.token_types = types;
  v.bos_token_id = 1;
  v.eos_token_id = 2;
  return v;
}

struct Named {
  const char* name;
  Tokenizer tok;
};

std::vector<Named> tokenizers_under_test() {
  std::vector<Named> out;
  out.push_back({"qwen2_gguf", ok(from_gguf_vocab(testing::qwen_like().gguf())).tokenizer});
  out.push_back({"llama3_gguf", ok(from_gguf_vocab(testing::qwen_like().gguf("llama-bpe"))).tokenizer});
  out.push_back({"qwen2_json", ok(Tokenizer::from_json(testing::qwen_like().tokenizer_json()))});
  out.push_back({"llama_unigram", ok(from_gguf_vocab(llama_vocab())).tokenizer});
  return out;
}

TEST(RoundTrip, EveryValidTextComesBack) {
  std::mt19937 rng(1234);
  for (const auto& [name, tok] : tokenizers_under_test()) {
    for (int i = 0; i < 300; ++i) {
      std::string text = random_text(rng, i % 40);
      // The unigram normalizer adds "▁" in front, which the decoder removes
      // with the first space: texts starting with a space lose it there.
      if (std::string(name) == "llama_unigram" && !text.empty() && text[0] == ' ') text[0] = 'x';
      const auto ids = ok(tok.encode(text, false, false));
      EXPECT_EQ(ok(tok.decode(ids, false)), text) << name << " text #" << i;
    }
  }
}

TEST(RoundTrip, SpecialTokensSurviveUnlessSkipped) {
  const Tokenizer tok = ok(from_gguf_vocab(testing::qwen_like().gguf())).tokenizer;
  const std::string text = "<|im_start|>user\nhello 你好<|im_end|>";
  const auto ids = ok(tok.encode(text, false, true));
  EXPECT_EQ(ok(tok.decode(ids, false)), text);
  EXPECT_EQ(ok(tok.decode(ids, true)), "user\nhello 你好");
}

TEST(BadInput, InvalidUtf8IsAnErrorNamingTheOffset) {
  const Tokenizer tok = ok(from_gguf_vocab(testing::qwen_like().gguf())).tokenizer;
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"ab\xFF", 2},              // never a UTF-8 byte
      {"\x80x", 0},               // stray continuation byte
      {"ok\xE4\xBD", 2},          // cut short
      {"\xC0\xAF", 0},            // overlong
      {"a\xED\xA0\x80", 1},       // surrogate
      {"\xF4\x90\x80\x80", 0},    // above U+10FFFF
  };
  for (const auto& [text, offset] : cases) {
    const auto r = tok.encode(text, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "input is not valid UTF-8 (byte offset " + std::to_string(offset) + ")");
  }
}

TEST(BadInput, DecodeRefusesUnknownIdsAndRepairsBrokenBytes) {
  const Tokenizer tok = ok(from_gguf_vocab(testing::qwen_like().gguf())).tokenizer;
  const auto r = tok.decode(std::vector<uint32_t>{104, 999999}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown token id 999999");
  // Half a character, then a lone continuation byte: each becomes U+FFFD.
  EXPECT_EQ(ok(tok.decode(std::vector<uint32_t>{'a', 0xE4, 0xBD, 'b', 0x80}, false)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// Feeds ids one by one; every piece must be valid UTF-8 and the pieces
// must join to the full decoding.
void expect_stream_matches(const Tokenizer& tok, const std::vector<uint32_t>& ids, bool skip_special,
                           const std::string& label) {
  StreamDecoder stream(tok, skip_special);
  std::string joined;
  for (uint32_t id : ids) {
    const std::string piece = ok(stream.step(id));
    EXPECT_FALSE(utf8::first_invalid(piece).has_value()) << label;
    joined += piece;
  }
  joined += stream.flush();
  EXPECT_EQ(joined, ok(tok.decode(ids, skip_special))) << label;
}

TEST(StreamDecoder, PiecesAreWholeCharactersAndJoinToTheDecoding) {
  std::mt19937 rng(99);
  for (const auto& [name, tok] : tokenizers_under_test()) {
    for (int i = 0; i < 200; ++i) {
      const std::string text = "<|im_start|>" + random_text(rng, i % 30) + "<|im_end|>";
      const auto ids = ok(tok.encode(text, false, true));
      expect_stream_matches(tok, ids, i % 2 == 0, std::string(name) + " #" + std::to_string(i));
    }
  }
}

TEST(StreamDecoder, HoldsBackHalfACharacter) {
  const Tokenizer tok = ok(from_gguf_vocab(testing::qwen_like().gguf())).tokenizer;
  StreamDecoder stream(tok, false);
  EXPECT_EQ(ok(stream.step('a')), "a");
  EXPECT_EQ(ok(stream.step(0xE4)), "");
  EXPECT_EQ(ok(stream.step(0xBD)), "");
  EXPECT_EQ(ok(stream.step(0xA0)), "\xE4\xBD\xA0");
  EXPECT_EQ(ok(stream.step(0xE4)), "");
  // A byte that cannot continue the character lets the first go as U+FFFD.
  EXPECT_EQ(ok(stream.step('z')), "\xEF\xBF\xBDz");
  EXPECT_EQ(ok(stream.step(0xF0)), "");
  EXPECT_EQ(stream.flush(), "\xEF\xBF\xBD");
}

TEST(StreamDecoder, UnknownIdIsAnErrorAndLeavesTheStreamAsItWas) {
  const Tokenizer tok = ok(from_gguf_vocab(testing::qwen_like().gguf())).tokenizer;
  StreamDecoder stream(tok, false);
  EXPECT_EQ(ok(stream.step(0xE4)), "");
  EXPECT_FALSE(stream.step(4000000).has_value());
  EXPECT_EQ(ok(stream.step(0xBD)), "");
  EXPECT_EQ(ok(stream.step(0xA0)), "\xE4\xBD\xA0");
}

TEST(StreamDecoder, UnigramSpacesAndByteTokens) {
  const Tokenizer tok = ok(from_gguf_vocab(llama_vocab())).tokenizer;
  const auto ids = ok(tok.encode("Hello world\n你好", false));
  expect_stream_matches(tok, ids, false, "unigram");
  EXPECT_EQ(ok(tok.decode(ids, false)), "Hello world\n你好");
}

}  // namespace
}  // namespace tokenizers
