// A tokenizer built from the "tokenizer.ggml.*" metadata of a GGUF model, for
// models that come without a tokenizer file: a unigram tokenizer for
// SentencePiece-style vocabularies ("llama", "replit") and a byte-level BPE
// tokenizer for "gpt2" vocabularies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gguf/content.h"
#include "tokenizers/components.h"
#include "tokenizers/tokenizer.h"
#include "utils/gguf_metadata.h"

namespace corrin_core::gguf {

// The tokenizer properties under the prefix "tokenizer.ggml". Optional
// fields are absent when their key is missing or holds another type.
struct PropsGGUF {
  std::string model;
  std::vector<std::string> tokens;  // id = position
  std::optional<std::vector<std::string>> added_tokens;
  std::optional<std::vector<float>> scores;
  std::optional<std::vector<std::string>> merges;  // "left right"
  std::optional<uint32_t> unknown_token_id;
  uint32_t eos_token_id = 0;
  std::optional<uint32_t> bos_token_id;

  // Requires "model", "tokens" and "eos_token_id" (one warning per missing
  // key, then "Tokenizer is missing required props"), and every present id
  // below the vocabulary size ("GGUF `{eos|bos|unk}` token id {} is out of
  // bounds for vocab size {}").
  [[nodiscard]] static Result<PropsGGUF> from_metadata(const utils::ContentMetadata& md);
};

enum class TokenizerKind { Unigram, Bpe };
// "Unigram", "Bpe".
const char* debug_text(TokenizerKind kind);

// The engine's description of a decoder, turned into the tokenizer library's
// decoder when a tokenizer is made.
struct Decoder {
  struct ByteFallback {};
  struct Fuse {};
  struct Replace {
    std::string pattern;
    std::string content;
  };
  struct Strip {
    std::string content;  // one character
    std::size_t start = 0;
    std::size_t stop = 0;
  };
  struct Sequence {
    std::vector<Decoder> steps;
  };
  struct ByteLevel {
    bool add_prefix_space = false;
    bool trim_offsets = false;
    bool use_regex = false;
  };
  std::variant<ByteFallback, Fuse, Replace, Strip, Sequence, ByteLevel> value;

  // Fails with the library's message when a Replace pattern is refused; a
  // Sequence fails at its first failing member.
  [[nodiscard]] Result<tokenizers::DecoderPtr> to_library() const;
};

struct Normalizer {
  struct Prepend {
    std::string text;
  };
  struct Replace {
    std::string pattern;
    std::string content;
  };
  struct Sequence {
    std::vector<Normalizer> steps;
  };
  std::variant<Prepend, Replace, Sequence> value;

  [[nodiscard]] Result<tokenizers::NormalizerPtr> to_library() const;
};

// A tokenizer with `model`, no added tokens, and only the given decoder and
// normalizer.
[[nodiscard]] Result<tokenizers::Tokenizer> tokenizer_x_new(tokenizers::ModelPtr model,
                                                            const std::optional<Decoder>& decoder,
                                                            const std::optional<Normalizer>& normalizer);

// The unigram tokenizer of "llama"/"replit" vocabularies; needs scores.
[[nodiscard]] Result<std::pair<tokenizers::Tokenizer, TokenizerKind>> unigram_tokenizer(
    const PropsGGUF& p);
// The byte-level BPE tokenizer of "gpt2" vocabularies; needs merges.
[[nodiscard]] Result<std::pair<tokenizers::Tokenizer, TokenizerKind>> bpe_tokenizer(
    const PropsGGUF& p);

struct ConvertedTokenizer {
  // Read-only after conversion; shared by the pipeline and the sampler.
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
  std::optional<std::string> bos;  // token text at bos_token_id
  std::optional<std::string> eos;  // token text at eos_token_id; always present
  std::optional<std::string> unk;  // token text at unknown_token_id
};

// The tokenizer stored in a GGUF model's metadata. Tokens whose
// "tokenizer.ggml.token_type" is not 1 become special added tokens when that
// list has one entry per token. Logs a summary line at information level (and
// the whole tokenizer while the debug switch is on).
[[nodiscard]] Result<ConvertedTokenizer> convert_gguf_to_hf_tokenizer(const Content& content);


}  // namespace corrin_core::gguf
