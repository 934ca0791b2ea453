// Models turn one piece of pre-tokenized text into ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/components.h"
#include "tokenizers/error.h"

namespace tokenizers {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `piece` (valid UTF-8, not empty) to `out`. Fails
  // when a character has no token and the model has no unknown token.
  [[nodiscard]] virtual Result<void> tokenize(std::string_view piece, std::vector<uint32_t>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  // The token text of `id`, or null when the model has no such id.
  virtual const std::string* id_to_token(uint32_t id) const = 0;
  // One past the highest id.
  virtual std::size_t vocab_size() const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tokenizers
