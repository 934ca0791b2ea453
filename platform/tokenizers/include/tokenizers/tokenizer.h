// A tokenizer: added tokens, normalizer, pre-tokenizer, model,
// post-processor and decoder, put together as the hub's tokenizer format
// describes. Built once, then read-only: encode and decode may run on any
// number of threads at once. Adding tokens is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/added_token.h"
#include "tokenizers/components.h"
#include "tokenizers/error.h"

namespace tokenizers {

class AddedVocabulary;

class Tokenizer {
 public:
  // A tokenizer with `model` (not null) and no other parts.
  explicit Tokenizer(ModelPtr model);
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&);
  Tokenizer& operator=(const Tokenizer&);

  // Reads a tokenizer in the hub's JSON format ("tokenizer.json"). Added
  // tokens take their model vocabulary id when their text is there and the
  // next free id otherwise.
  [[nodiscard]] static Result<Tokenizer> from_json(std::string_view json);
  [[nodiscard]] static Result<Tokenizer> from_file(const std::string& path);

  void set_normalizer(NormalizerPtr n);
  void set_pre_tokenizer(PreTokenizerPtr p);
  void set_post_processor(PostProcessorPtr p);
  void set_decoder(DecoderPtr d);

  // Registers added tokens in order; a text already added is left as it is,
  // a text of the model vocabulary keeps its id, any other text gets the next
  // free id. Returns how many new tokens were made.
  std::size_t add_tokens(std::span<const AddedToken> tokens);
  // The same with `special` set on every token.
  std::size_t add_special_tokens(std::span<const AddedToken> tokens);

  // Text to ids. Input must be valid UTF-8 (an error names the offset of the
  // first bad byte). With `parse_special` off, special added tokens in the
  // text are tokenized as plain text; other added tokens are still matched.
  // `add_special_tokens` runs the post-processor.
  [[nodiscard]] Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens,
                                                     bool parse_special = true) const;
  // Ids to text. Byte sequences that are not valid UTF-8 become U+FFFD. An
  // unknown id is an error.
  [[nodiscard]] Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special) const;
  // Ids to raw bytes, before any UTF-8 repair.
  [[nodiscard]] Result<std::string> decode_bytes(std::span<const uint32_t> ids, bool skip_special) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  bool is_special(uint32_t id) const;
  // Number of ids, added tokens included when `with_added`.
  std::size_t vocab_size(bool with_added = true) const;
  const std::vector<AddedToken>& added_tokens() const;
  std::optional<uint32_t> added_token_id(std::string_view content) const;
  // A one-line summary of the parts.
  std::string debug_text() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Decodes a stream of ids one at a time and hands out text as soon as it is
// whole: a UTF-8 character is never split across two pieces, and what the
// pieces join to equals the decoding of all ids together. Holds a reference
// to the tokenizer, which must outlive it. One stream per thread.
class StreamDecoder {
 public:
  StreamDecoder(const Tokenizer& tokenizer, bool skip_special);
  // Adds one id; returns the new text (possibly empty) or an error for an
  // unknown id, after which the stream is unchanged.
  [[nodiscard]] Result<std::string> step(uint32_t id);
  // Ends the stream: bytes of an unfinished character become U+FFFD.
  std::string flush();

 private:
  const Tokenizer* tok_;
  bool skip_special_;
  std::vector<uint32_t> context_;  // the last finished id, decoded as the prefix
  std::vector<uint32_t> pending_;  // ids whose text is not all handed out yet
  std::string context_text_;       // what `context_` decodes to
  std::size_t context_len_ = 0;
  std::size_t handed_ = 0;         // bytes of the pending text handed out
};

}  // namespace tokenizers
