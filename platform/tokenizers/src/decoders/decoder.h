// Decoders turn token texts back into text. They work on raw bytes: a token
// list may stop inside a UTF-8 character, and the caller repairs (or holds
// back) what is not yet valid.
#pragma once

#include <string>
#include <vector>

#include "tokenizers/components.h"

namespace tokenizers {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Rewrites the token texts; the result is whatever the list joins to.
  virtual void decode(std::vector<std::string>& tokens) const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tokenizers
