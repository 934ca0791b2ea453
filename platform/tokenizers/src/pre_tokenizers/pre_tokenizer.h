// Pre-tokenizers cut normalized text into pieces; the model then works on
// each piece on its own, so no token ever spans two pieces.
#pragma once

#include <string>
#include <vector>

#include "tokenizers/components.h"
#include "tokenizers/error.h"

namespace tokenizers {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Rewrites `pieces` (valid UTF-8, none empty) into finer or rewritten
  // pieces. `first_at_start` tells whether pieces[0] begins the whole input.
  [[nodiscard]] virtual Result<void> split(std::vector<std::string>& pieces, bool first_at_start) const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tokenizers
