#include "gguf/gguf_tokenizer.h"
#include "utils/tokenizer.h"

#include <gtest/gtest.h>

#include "gguf/chat_template.h"
#include "gguf_files.h"

namespace corrin_core::gguf {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::GgmlDType;
using tessra_core::gguf_file::GgufWriter;
using tessra_core::gguf_file::Value;
namespace files = corrin_test::gguf_files;

constexpr const char* kMeta = "\xE2\x96\x81";  // U+2581

class GgufTokenizerTest : public corrin_test::TempDirTest {
 protected:
  // A file with the given metadata besides its architecture.
  Result<Content> open(std::vector<std::pair<std::string, Value>> kvs) {
    kvs.emplace_back("general.architecture", Value("llama"));
    return files::open_files(dir_, {files::metadata_file(std::move(kvs))});
  }

  // The keys of a gpt2 vocabulary, with `change` applied.
  std::vector<std::pair<std::string, Value>> bpe_keys(
      const std::function<void(files::Vocab&)>& change = {}) {
    auto v = files::byte_level_vocab(300);
    if (change) change(v);
    return {{"tokenizer.ggml.model", Value("gpt2")},
            {"tokenizer.ggml.tokens", files::str_array(v.tokens)},
            {"tokenizer.ggml.token_type", files::i32_array(v.types)},
            {"tokenizer.ggml.merges", files::str_array(v.merges)},
            {"tokenizer.ggml.eos_token_id", Value(v.eos)},
            {"tokenizer.ggml.bos_token_id", Value(v.bos)}};
  }
};

// The default road: a Qwen2 model file yields a working tokenizer and its
// stored chat template.
TEST_F(GgufTokenizerTest, QwenFileYieldsTokenizerThatRoundTripsAndItsTemplate) {
  auto content = unwrap(files::open_files(
      dir_, {files::qwen2_file(files::kSmall, files::q4k_mix)}));
  corrin_test::LogCapture log("corrin_core::gguf::gguf_tokenizer");
  auto conv = unwrap(convert_gguf_to_hf_tokenizer(content));
  const auto vocab = files::byte_level_vocab(files::kSmall.vocab);
  EXPECT_EQ(conv.bos, std::optional<std::string>("<|endoftext|>"));
  EXPECT_EQ(conv.eos, std::optional<std::string>("<|im_end|>"));
  EXPECT_EQ(conv.unk, std::nullopt);
  EXPECT_TRUE(log.has(
      "info GGUF tokenizer model is `gpt2`, kind: `Bpe`, num tokens: 1024, num special tokens 3, "
      "num added tokens: 0, num merges: 9, num scores: 0"));

  const auto& tok = *conv.tokenizer;
  auto ids = unwrap(tok.encode("Hello world!\n<|im_start|>user", false));
  const std::vector<uint32_t> expected = {
      *tok.token_to_id("Hello"), *tok.token_to_id("Ġworld"), uint32_t{'!'},
      *tok.token_to_id("Ċ"), vocab.im_start, uint32_t{'u'}, uint32_t{'s'}, uint32_t{'e'},
      uint32_t{'r'}};
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(tok.is_special(vocab.eos));
  EXPECT_TRUE(tok.is_special(vocab.im_start));

  const std::vector<std::string> texts = {"Hello world!", " héllo wörld, 123 ünïcode ✓",
                                          "<|im_start|>user\nhi<|im_end|>\n", "tabs\tand\r\nlines"};
  corrin_core::utils::LibraryTokenizer engine(conv.tokenizer);
  for (const auto& text : texts) {
    auto encoded = unwrap(engine.encode(text, true));
    EXPECT_EQ(unwrap(engine.decode(encoded, false)), text);
  }
  auto with_special = unwrap(engine.encode("<|im_start|>hi<|im_end|>", false));
  EXPECT_EQ(unwrap(engine.decode(with_special, true)), "hi");

  EXPECT_EQ(unwrap(get_gguf_chat_template(content)), std::optional<std::string>(files::kChatMl));
}

TEST_F(GgufTokenizerTest, DebugSwitchLogsTheWholeTokenizer) {
  auto content = unwrap(open(bpe_keys()));
  corrin_test::LogCapture log("corrin_core::gguf::gguf_tokenizer");
  auto dumped = [&] {
    for (const auto& line : log.lines())
      if (line.starts_with("info Tokenizer: ")) return true;
    return false;
  };
  set_debug_enabled(false);
  ASSERT_TRUE(convert_gguf_to_hf_tokenizer(content).has_value());
  EXPECT_FALSE(dumped());
  set_debug_enabled(true);
  auto r = convert_gguf_to_hf_tokenizer(content);
  set_debug_enabled(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(dumped());
}

TEST_F(GgufTokenizerTest, UnigramVocabulary) {
  const std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", std::string(kMeta) + "Hello",
                                           std::string(kMeta) + "world", kMeta, "H", "e", "l", "o"};
  auto scores = Value::Array{};
  for (std::size_t i = 0; i < tokens.size(); ++i) scores.emplace_back(-float(i));
  auto content = unwrap(open({{"tokenizer.ggml.model", Value("llama")},
                              {"tokenizer.ggml.tokens", files::str_array(tokens)},
                              {"tokenizer.ggml.scores", Value(scores)},
                              {"tokenizer.ggml.eos_token_id", Value(uint32_t{2})},
                              {"tokenizer.ggml.bos_token_id", Value(uint32_t{1})}}));
  auto conv = unwrap(convert_gguf_to_hf_tokenizer(content));
  // Without an unknown id the model uses token 0, added as special, but the
  // result names no unknown token.
  EXPECT_EQ(conv.unk, std::nullopt);
  EXPECT_TRUE(conv.tokenizer->is_special(0));
  EXPECT_EQ(conv.bos, std::optional<std::string>("<s>"));
  auto ids = unwrap(conv.tokenizer->encode("Hello world", false));
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(unwrap(conv.tokenizer->decode(ids, false)), "Hello world");
}

TEST_F(GgufTokenizerTest, BpeWithoutBosAddsOnlyEosAsSpecial) {
  auto keys = bpe_keys([](files::Vocab& v) { v.types.assign(v.tokens.size(), 1); });
  std::erase_if(keys, [](const auto& kv) { return kv.first == "tokenizer.ggml.bos_token_id"; });
  auto conv = unwrap(convert_gguf_to_hf_tokenizer(unwrap(open(keys))));
  EXPECT_EQ(conv.bos, std::nullopt);
  EXPECT_EQ(conv.eos, std::optional<std::string>("<|im_end|>"));
  const auto& added = conv.tokenizer->added_tokens();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].content, "<|im_end|>");
  EXPECT_TRUE(added[0].special);
  EXPECT_FALSE(added[0].normalized);
}

TEST_F(GgufTokenizerTest, TokenTypesMakeSpecialTokensOnlyWhenThereIsOnePerToken) {
  auto short_types = bpe_keys([](files::Vocab& v) { v.types.pop_back(); });
  std::erase_if(short_types, [](const auto& kv) { return kv.first == "tokenizer.ggml.bos_token_id"; });
  auto conv = unwrap(convert_gguf_to_hf_tokenizer(unwrap(open(short_types))));
  const auto vocab = files::byte_level_vocab(300);
  EXPECT_FALSE(conv.tokenizer->is_special(vocab.im_start));
  EXPECT_FALSE(conv.tokenizer->is_special(vocab.bos));

  auto full = bpe_keys();
  auto conv_full = unwrap(convert_gguf_to_hf_tokenizer(unwrap(open(full))));
  EXPECT_TRUE(conv_full.tokenizer->is_special(vocab.im_start));
}

TEST_F(GgufTokenizerTest, BadMetadataFailsWithItsMessage) {
  auto without = [&](const std::string& key) {
    auto k = bpe_keys();
    std::erase_if(k, [&](const auto& kv) { return kv.first == key; });
    return k;
  };
  auto replace = [&](const std::string& key, Value v) {
    auto k = without(key);
    k.emplace_back(key, std::move(v));
    return k;
  };
  const auto vocab = files::byte_level_vocab(300);
  const std::string n = std::to_string(vocab.tokens.size());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Value>> keys;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"eos past the end", replace("tokenizer.ggml.eos_token_id", Value(uint32_t(vocab.tokens.size()))),
       "GGUF `eos` token id " + n + " is out of bounds for vocab size " + n},
      {"bos past the end", replace("tokenizer.ggml.bos_token_id", Value(uint32_t{5000})),
       "GGUF `bos` token id 5000 is out of bounds for vocab size " + n},
      {"unk past the end",
       [&] {
         auto k = bpe_keys();
         k.emplace_back("tokenizer.ggml.unknown_token_id", Value(uint32_t{9999}));
         return k;
       }(),
       "GGUF `unk` token id 9999 is out of bounds for vocab size " + n},
      {"empty vocabulary", replace("tokenizer.ggml.tokens", Value(Value::Array{})),
       "GGUF `eos` token id " + std::to_string(vocab.eos) + " is out of bounds for vocab size 0"},
      {"missing model", without("tokenizer.ggml.model"), "Tokenizer is missing required props"},
      {"eos as u64", replace("tokenizer.ggml.eos_token_id", Value(uint64_t{1})),
       "`tokenizer.ggml.eos_token_id` `value is not a `u32``"},
      {"tokens not a list", replace("tokenizer.ggml.tokens", Value("x")),
       "`tokenizer.ggml.tokens` `value is not a `Vec``"},
      {"bert", replace("tokenizer.ggml.model", Value("bert")), "Tokenizer model `bert` not supported."},
      {"GPT2", replace("tokenizer.ggml.model", Value("GPT2")), "Tokenizer model `GPT2` not supported."},
      {"no merges", without("tokenizer.ggml.merges"), "BPE tokenizer must include merges"},
      {"merge without space", replace("tokenizer.ggml.merges", files::str_array({"He"})),
       "Failed to convert split into 2-tuple"},
      {"llama without scores", replace("tokenizer.ggml.model", Value("llama")),
       "`llama` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`"},
      {"token types not i32",
       replace("tokenizer.ggml.token_type", Value(Value::Array{Value(uint32_t{1})})), "token_type"},
      {"token types not a list", replace("tokenizer.ggml.token_type", Value(uint32_t{1})),
       "token_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = open(c.keys);
    ASSERT_TRUE(content.has_value()) << content.error().message();
    std::string text = error_text(convert_gguf_to_hf_tokenizer(*content));
    if (std::string(c.name).starts_with("token types"))
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.error);
  }
}

TEST_F(GgufTokenizerTest, MergeWithTwoSpacesSplitsAtTheFirst) {
  // "a b c" is the pair ("a", "b c"); the merged text "ab c" must then be a
  // token, which it is here.
  auto keys = bpe_keys([](files::Vocab& v) {
    v.tokens.push_back("b c");
    v.tokens.push_back("ab c");
    v.types.push_back(1);
    v.types.push_back(1);
    v.merges.push_back("a b c");
  });
  EXPECT_TRUE(convert_gguf_to_hf_tokenizer(unwrap(open(keys))).has_value());
}

TEST_F(GgufTokenizerTest, ChatTemplate) {
  corrin_test::LogCapture log("corrin_core::gguf::chat_template");
  auto stored = unwrap(open({{"tokenizer.chat_template", Value("a\nb")}}));
  EXPECT_EQ(unwrap(get_gguf_chat_template(stored)), std::optional<std::string>("a\nb"));
  EXPECT_TRUE(log.has("info Discovered and using GGUF chat template: `a\\nb`"));

  auto none = unwrap(open({{"tokenizer.ggml.model", Value("gpt2")}}));
  const auto before = log.lines().size();
  EXPECT_EQ(unwrap(get_gguf_chat_template(none)), std::nullopt);
  EXPECT_EQ(log.lines().size(), before);

  auto number = unwrap(open({{"tokenizer.chat_template", Value(uint32_t{1})}}));
  EXPECT_EQ(error_text(get_gguf_chat_template(number)),
            "`tokenizer.chat_template` `value is not a `String``");
}

TEST(TokenizerDescriptions, ConvertIntoLibraryParts) {
  Decoder bad{Decoder::Sequence{{Decoder{Decoder::Fuse{}}, Decoder{Decoder::Replace{"", "x"}}}}};
  EXPECT_FALSE(bad.to_library().has_value());
  Normalizer bad_norm{Normalizer::Replace{"", "x"}};
  EXPECT_FALSE(bad_norm.to_library().has_value());
  Normalizer good{Normalizer::Sequence{{Normalizer{Normalizer::Prepend{"x"}}}}};
  EXPECT_TRUE(good.to_library().has_value());
}

}  // namespace
}  // namespace corrin_core::gguf
