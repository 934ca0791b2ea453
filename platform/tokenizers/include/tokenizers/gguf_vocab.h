// A tokenizer from a vocabulary given as plain arrays, the way GGUF metadata
// stores it ("tokenizer.ggml.*"): the caller copies the arrays out of the
// file and needs no knowledge of tokenizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizers/error.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

struct GgufVocab {
  std::string model;                       // "gpt2" (BPE), "llama" or "replit" (unigram)
  std::vector<std::string> tokens;         // id = position
  std::optional<std::vector<int32_t>> token_types;
  std::optional<std::vector<float>> scores;
  std::optional<std::vector<std::string>> merges;  // "left right", split at the first space
  std::optional<uint32_t> unknown_token_id;
  uint32_t eos_token_id = 0;
  std::optional<uint32_t> bos_token_id;
  // The pre-tokenizer's name ("qwen2", "llama-bpe", ...); picks the pattern
  // that cuts text before BPE.
  std::optional<std::string> pre;
};

// GGUF token types.
inline constexpr int32_t kTokenNormal = 1;
inline constexpr int32_t kTokenByte = 6;

enum class VocabKind { Unigram, Bpe };
const char* to_string(VocabKind kind);

struct GgufTokenizer {
  Tokenizer tokenizer;
  VocabKind kind = VocabKind::Bpe;
  std::optional<std::string> bos;  // token text at the bos id
  std::string eos;                 // token text at the eos id
  std::optional<std::string> unk;  // token text at the unknown id
  // Tokens made special because of their token type.
  std::size_t special_count = 0;
};

// The pattern used for a GGUF pre-tokenizer name; Qwen2's for every name that
// is not a Llama-3 one.
const char* gguf_split_pattern(const std::optional<std::string>& pre);

// Checks the special ids against the vocabulary, picks the kind by `model`
// and builds the tokenizer. Takes the arrays by value so a caller can move
// them in. Errors carry the loader's texts ("GGUF `eos` token id ... is out of
// bounds ...", "Tokenizer model `...` not supported.", ...).
[[nodiscard]] Result<GgufTokenizer> from_gguf_vocab(GgufVocab vocab);

}  // namespace tokenizers
