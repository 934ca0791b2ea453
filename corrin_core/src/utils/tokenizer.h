// Loading a model's tokenizer file into a tokenizer of the platform library,
// and the engine's tokenizer view over such a tokenizer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corrin_core/tokenizer.h"
#include "tessra_core/error.h"
#include "tokenizers/tokenizer.h"

namespace corrin_core::utils {

// Loads the tokenizer file at `path`. A hub tokenizer file ("tokenizer.json")
// is repaired first: every added token whose text the model vocabulary lacks
// is entered there under the id the file declares, so that the library gives
// it that id. The extra special tokens (none and empty are the same) are then
// added as special tokens. Nothing is written to disk; callable from any
// thread. Errors: the read error, the JSON reader's message, the library's.
[[nodiscard]] tessra_core::Result<tokenizers::Tokenizer> get_tokenizer(
    const std::filesystem::path& path, std::span<const std::string> extra_special_tokens = {});

// The same repair and load from the text of a hub tokenizer file.
[[nodiscard]] tessra_core::Result<tokenizers::Tokenizer> tokenizer_from_hub_json(
    std::string_view text);

// The engine's tokenizer view (encode, decode) over a library tokenizer,
// which it shares. Thread-safe like the library's encode and decode.
class LibraryTokenizer final : public Tokenizer {
 public:
  explicit LibraryTokenizer(std::shared_ptr<const tokenizers::Tokenizer> inner)
      : inner_(std::move(inner)) {}

  [[nodiscard]] Result<std::vector<uint32_t>> encode(std::string_view text,
                                                     bool add_special_tokens) const override;
  [[nodiscard]] Result<std::string> decode(std::span<const uint32_t> ids,
                                           bool skip_special_tokens) const override;

  const tokenizers::Tokenizer& library() const { return *inner_; }
  const std::shared_ptr<const tokenizers::Tokenizer>& shared() const { return inner_; }

 private:
  std::shared_ptr<const tokenizers::Tokenizer> inner_;
};

}  // namespace corrin_core::utils
