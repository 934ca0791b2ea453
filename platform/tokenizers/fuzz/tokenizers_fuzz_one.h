// One run of the tokenizers' fuzz target, shared with the tests that replay
// its seeds and regressions. The first byte picks a tokenizer (a
// byte-level BPE with special tokens, or a unigram one with byte tokens) and
// whether special tokens are parsed and skipped; the rest is encoded as
// text, then read as little-endian ids for the streaming decoder. Errors
// are expected (invalid UTF-8, unknown ids); crashes, over-reads, a stream
// that splits a character or disagrees with a whole decoding are findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/utf8.h"
#include "tokenizers/gguf_vocab.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers::fuzz {

inline std::string byte_char(int b) {
  // GPT-2's byte-level alphabet.
  const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
  uint32_t cp = static_cast<uint32_t>(b);
  if (!printable) {
    uint32_t rank = 0;
    for (int k = 0; k < b; ++k)
      if (!((k >= 0x21 && k <= 0x7E) || (k >= 0xA1 && k <= 0xAC) || k >= 0xAE)) ++rank;
    cp = 0x100 + rank;
  }
  std::string s;
  utf8::append(s, cp);
  return s;
}

inline Tokenizer make_bpe() {
  GgufVocab v;
  v.model = "gpt2";
  for (int b = 0; b < 256; ++b) v.tokens.push_back(byte_char(b));
  std::vector<std::string> merges;
  const char* pairs[][2] = {{" ", "t"}, {"h", "e"}, {" t", "he"}, {" ", " "}, {"i", "n"}, {"\n", "\n"},
                            {"\xE4", "\xBD"}, {"1", "2"}, {"'", "s"}, {"  ", " "}};
  for (const auto& p : pairs) {
    std::string a, b;
    for (char c : std::string(p[0])) a += byte_char(static_cast<uint8_t>(c));
    for (char c : std::string(p[1])) b += byte_char(static_cast<uint8_t>(c));
    v.tokens.push_back(a + b);
    merges.push_back(a + " " + b);
  }
  v.merges = merges;
  v.tokens.push_back("<|endoftext|>");
  v.tokens.push_back("<|im_start|>");
  v.eos_token_id = static_cast<uint32_t>(v.tokens.size() - 2);
  v.bos_token_id = static_cast<uint32_t>(v.tokens.size() - 1);
  auto r = from_gguf_vocab(std::move(v));
  if (!r) std::abort();
  return std::move(r->tokenizer);
}

inline Tokenizer make_unigram() {
  GgufVocab v;
  v.model = "llama";
  v.tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0, 0, 0};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    v.tokens.push_back(name);
    scores.push_back(0);
  }
  for (const char* p : {"\xE2\x96\x81", "\xE2\x96\x81the", "a", "b", "ab", "\xE2\x96\x81" "a"}) {
    v.tokens.push_back(p);
    scores.push_back(-static_cast<float>(v.tokens.size() % 7));
  }
  v.scores = scores;
  v.bos_token_id = 1;
  v.eos_token_id = 2;
  auto r = from_gguf_vocab(std::move(v));
  if (!r) std::abort();
  return std::move(r->tokenizer);
}


inline int run_one(const uint8_t* data, size_t size) {
  static const Tokenizer bpe = make_bpe();
  static const Tokenizer unigram = make_unigram();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const Tokenizer& tok = (mode & 1) ? unigram : bpe;
  const bool special = (mode & 2) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto ids = tok.encode(text, (mode & 4) != 0, special)) {
    auto back = tok.decode(*ids, false);
    if (!back || utf8::first_invalid(*back)) std::abort();
  } else {
    (void)ids.error().message();
  }

  std::vector<uint32_t> ids;
  const uint32_t range = static_cast<uint32_t>(tok.vocab_size() + 8);
  for (std::size_t i = 1; i + 1 < size; i += 2) ids.push_back((uint32_t{data[i]} | uint32_t{data[i + 1]} << 8) % range);
  StreamDecoder stream(tok, special);
  std::vector<uint32_t> good;
  std::string joined;
  for (uint32_t id : ids) {
    auto piece = stream.step(id);
    if (!piece) continue;
    if (utf8::first_invalid(*piece)) std::abort();
    joined += *piece;
    good.push_back(id);
  }
  joined += stream.flush();
  auto whole = tok.decode(good, special);
  if (!whole || *whole != joined) std::abort();
  return 0;
}

}  // namespace tokenizers::fuzz
