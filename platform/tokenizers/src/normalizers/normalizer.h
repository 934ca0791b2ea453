// Normalizers rewrite a stretch of input text before it is cut into pieces.
#pragma once

#include <string>

#include "tokenizers/components.h"
#include "tokenizers/error.h"

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // `text` is valid UTF-8 and stays so.
  [[nodiscard]] virtual Result<void> normalize(std::string& text) const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tokenizers
