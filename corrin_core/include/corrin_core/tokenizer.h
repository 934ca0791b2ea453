// The engine's view of a tokenizer: the two operations the sampler and the
// sequence need. The model-file layer provides the implementation; tests use
// small stand-ins. Implementations must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessra_core/error.h"

namespace corrin_core {

using tessra_core::Error;
using tessra_core::Result;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Token ids of `text`; special tokens (BOS and the like) added only when asked.
  [[nodiscard]] virtual Result<std::vector<uint32_t>> encode(std::string_view text,
                                                             bool add_special_tokens) const = 0;
  // The text of `ids`; special tokens left out only when asked.
  [[nodiscard]] virtual Result<std::string> decode(std::span<const uint32_t> ids,
                                                   bool skip_special_tokens) const = 0;
};

}  // namespace corrin_core
