// Exact ids for texts that stress the pre-tokenizer, on a small byte-level
// BPE vocabulary whose merges are chosen so that a merge across a piece
// boundary, or a piece cut in the wrong place, changes the ids.
#include <gtest/gtest.h>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ids_of;
using testing::ok;

struct Case {
  const char* name;
  std::string text;
  bool parse_special;
  std::vector<std::string> expected;  // raw bytes of each token
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::vector<Case> qwen_cases() {
  return {
      {"words", "Hello world", true, {"Hello", " wor", "l", "d"}},
      {"double_space_before_word", "the  the", true, {"t", "he", " ", " the"}},
      {"leading_space", " the", true, {" the"}},
      {"leading_spaces", "  the", true, {" ", " the"}},
      {"contractions", "it's don't", true, {"i", "t", "'s", " ", "d", "o", "n", "'t"}},
      {"contraction_any_case", "IT'S", true, {"I", "T", "'S"}},
      {"digits_one_at_a_time", "12345", true, {"1", "2", "3", "4", "5"}},
      {"space_before_digits", " 12", true, {" ", "1", "2"}},
      {"cjk_run", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", true,
       {"\xE4\xBD\xA0", "\xE5", "\xA5", "\xBD", "\xE4", "\xB8", "\x96", "\xE7", "\x95", "\x8C"}},
      // A fullwidth comma starts the next letter run, so 好 and ， never merge.
      {"cjk_fullwidth_comma", "\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96", true,
       {"\xE5", "\xA5", "\xBD", "\xEF", "\xBC", "\x8C", "\xE4", "\xB8", "\x96"}},
      {"emoji_with_joiners", "hi \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", true,
       {"h", "i", " ", "\xF0\x9F", "\x91", "\xA8", "\xE2", "\x80", "\x8D", "\xF0\x9F", "\x91", "\xA9", "\xE2", "\x80",
        "\x8D", "\xF0\x9F", "\x91", "\xA7"}},
      // The combining acute accent is not a letter: it goes with the "!".
      {"combining_mark", "cafe\xCC\x81!", true, {"c", "a", "f", "e", "\xCC\x81", "!"}},
      {"space_run_between_words", "a   b", true, {"a", "  ", " ", "b"}},
      {"trailing_spaces", "a   ", true, {"a", "  ", " "}},
      {"tab_and_spaces", "a\t b", true, {"a", "\t", " ", "b"}},
      {"blank_line", "a\n\nb", true, {"a", "\n\n", "b"}},
      {"punctuation_takes_newlines", "x.\n\ny", true, {"x", ".", "\n\n", "y"}},
      {"space_then_newline", "a \nb", true, {"a", " ", "\n", "b"}},
      {"special_tokens_parsed", "<|im_start|>user\nhi<|im_end|>", true,
       {"<|im_start|>", "u", "s", "e", "r", "\n", "h", "i", "<|im_end|>"}},
      {"special_tokens_as_text", "<|im_start|>user\nhi<|im_end|>", false,
       {"<", "|", "i", "m", "_", "s", "t", "a", "r", "t", "|", ">", "u", "s", "e", "r", "\n", "h", "i", "<", "|",
        "i", "m", "_", "e", "n", "d", "|", ">"}},
      {"special_after_space", "a <|endoftext|>", true, {"a", " ", "<|endoftext|>"}},
      {"empty", "", true, {}},
  };
}

class QwenExactness : public ::testing::TestWithParam<Case> {};

TEST_P(QwenExactness, GgufVocabularyGivesExpectedIds) {
  const Case& c = GetParam();
  const GgufTokenizer g = ok(from_gguf_vocab(testing::qwen_like().gguf()));
  EXPECT_EQ(ok(g.tokenizer.encode(c.text, true, c.parse_special)), ids_of(g.tokenizer, c.expected));
}

TEST_P(QwenExactness, TokenizerJsonGivesExpectedIds) {
  const Case& c = GetParam();
  const Tokenizer tok = ok(Tokenizer::from_json(testing::qwen_like().tokenizer_json()));
  EXPECT_EQ(ok(tok.encode(c.text, true, c.parse_special)), ids_of(tok, c.expected));
}

INSTANTIATE_TEST_SUITE_P(Texts, QwenExactness, ::testing::ValuesIn(qwen_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Llama3Exactness, DigitRunsSplitIntoGroupsOfThree) {
  const GgufTokenizer g = ok(from_gguf_vocab(testing::qwen_like().gguf("llama-bpe")));
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"12345", {"123", "4", "5"}},
      {"1234567", {"123", "4", "5", "6", "7"}},
      {"12", {"12"}},
      {"x 123", {"x", " ", "123"}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ok(g.tokenizer.encode(text, false)), ids_of(g.tokenizer, expected)) << text;
}

TEST(NfcTokenizerJson, ComposesBeforeSplitting) {
  // With NFC, e + U+0301 becomes é, a letter, so it stays with its word.
  const Tokenizer tok = ok(Tokenizer::from_json(testing::qwen_like().tokenizer_json(R"({"type": "NFC"})")));
  EXPECT_EQ(ok(tok.encode("cafe\xCC\x81!", false)), ids_of(tok, {"c", "a", "f", "\xC3", "\xA9", "!"}));
}

TEST(ByteLevelAlphabet, KnownCharacters) {
  EXPECT_EQ(testing::bl(" "), "\xC4\xA0");      // U+0120
  EXPECT_EQ(testing::bl("\n"), "\xC4\x8A");     // U+010A
  EXPECT_EQ(testing::bl("\xA0"), "\xC5\x82");   // U+0142
  EXPECT_EQ(testing::bl("\xAD"), "\xC5\x83");   // U+0143
  EXPECT_EQ(testing::bl("a~"), "a~");
  // The tokenizer decodes each of them back to its byte.
  const GgufTokenizer g = ok(from_gguf_vocab(testing::qwen_like().gguf()));
  for (int b = 0; b < 256; ++b) {
    const uint32_t id = static_cast<uint32_t>(b);
    EXPECT_EQ(ok(g.tokenizer.decode_bytes(std::vector<uint32_t>{id}, false)), std::string(1, static_cast<char>(b)));
  }
}

}  // namespace
}  // namespace tokenizers
