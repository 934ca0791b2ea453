#include "test_util.h"

#include <nlohmann/json.hpp>

namespace tokenizers::testing {

std::string bl(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    uint32_t cp = b;
    if (!printable) {
      // The 68 other bytes in increasing order become U+0100 onwards.
      uint32_t rank = 0;
      for (unsigned k = 0; k < b; ++k) {
        const bool p = (k >= 0x21 && k <= 0x7E) || (k >= 0xA1 && k <= 0xAC) || k >= 0xAE;
        if (!p) ++rank;
      }
      cp = 0x100 + rank;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

GgufVocab SmallVocab::gguf(const std::string& pre) const {
  GgufVocab v;
  v.model = "gpt2";
  for (int b = 0; b < 256; ++b) v.tokens.push_back(bl(std::string(1, static_cast<char>(b))));
  std::vector<std::string> m;
  for (const auto& [a, b] : merges) {
    v.tokens.push_back(bl(a + b));
    m.push_back(bl(a) + " " + bl(b));
  }
  v.merges = std::move(m);
  v.token_types = std::vector<int32_t>(v.tokens.size(), kTokenNormal);
  for (const char* s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
    v.tokens.push_back(s);
    v.token_types->push_back(3);
  }
  v.eos_token_id = static_cast<uint32_t>(v.tokens.size() - 3);
  v.pre = pre;
  return v;
}

std::string SmallVocab::tokenizer_json(const std::string& normalizer) const {
  const GgufVocab v = gguf();
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i + 3 < v.tokens.size(); ++i) vocab[v.tokens[i]] = i;
  nlohmann::ordered_json merges = nlohmann::ordered_json::array();
  // Half the merges as "a b", half as ["a", "b"]: files use both.
  for (std::size_t i = 0; i < v.merges->size(); ++i) {
    const std::string& m = (*v.merges)[i];
    const std::size_t sp = m.find(' ');
    if (i % 2 == 0)
      merges.push_back(m);
    else
      merges.push_back({m.substr(0, sp), m.substr(sp + 1)});
  }
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  for (std::size_t i = v.tokens.size() - 3; i < v.tokens.size(); ++i)
    added.push_back({{"id", i}, {"content", v.tokens[i]}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  nlohmann::ordered_json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nlohmann::ordered_json::parse(normalizer)},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", gguf_split_pattern(std::string("qwen2"))}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}}};
  return doc.dump(2);
}

SmallVocab qwen_like() {
  SmallVocab v;
  v.merges = {
      {" ", "t"},        {"h", "e"},        {" t", "he"},        {" ", " "},          {"'", "s"},
      {"'", "t"},        {"1", "2"},        {"i", "n"},          {" ", "in"},         {"\n", "\n"},
      {"\xE4", "\xBD"},  {"\xE4\xBD", "\xA0"}, {"H", "e"},       {"l", "l"},          {"He", "ll"},
      {"Hell", "o"},     {"'", "S"},        {"12", "3"},         {"\xBD", "\xEF"},    {"\xF0", "\x9F"},
      {"\xCC", "\x81"},  {"e", "\xCC"},     {"o", "r"},          {" w", "or"},        {" ", "w"},
  };
  return v;
}

std::vector<uint32_t> ids_of(const Tokenizer& tok, const std::vector<std::string>& raw_tokens) {
  std::vector<uint32_t> ids;
  for (const auto& t : raw_tokens) {
    const std::string text = t.rfind("<|", 0) == 0 && t.size() > 2 ? t : bl(t);
    const auto id = tok.token_to_id(text);
    if (!id) {
      ADD_FAILURE() << "the test vocabulary has no token `" << text << "`";
      ids.push_back(~0u);
    } else {
      ids.push_back(*id);
    }
  }
  return ids;
}

}  // namespace tokenizers::testing
