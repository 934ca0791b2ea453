// Shared helpers of the tokenizer tests: unwrapping results, and a small
// Qwen2-style byte-level vocabulary whose merges the tests choose.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tokenizers/error.h"
#include "tokenizers/gguf_vocab.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers::testing {

// Fails the test with the error's text when `r` holds an error.
template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The byte-level form of raw bytes (GPT-2's alphabet).
std::string bl(std::string_view bytes);

// A vocabulary of the 256 byte characters (id = byte value), then the
// merged tokens of `merges` in order (given as raw byte pairs), then
// "<|endoftext|>", "<|im_start|>", "<|im_end|>" as control tokens.
struct SmallVocab {
  std::vector<std::pair<std::string, std::string>> merges;  // raw bytes
  GgufVocab gguf(const std::string& pre = "qwen2") const;
  // The same vocabulary as a hub tokenizer.json with the given normalizer
  // (JSON text or "null").
  std::string tokenizer_json(const std::string& normalizer = "null") const;
};

// The merges the pre-tokenizer tests are built on.
SmallVocab qwen_like();

// Ids of tokens given as raw byte strings; texts starting with "<|" are
// looked up as they are (special tokens).
std::vector<uint32_t> ids_of(const Tokenizer& tok, const std::vector<std::string>& raw_tokens);

}  // namespace tokenizers::testing
