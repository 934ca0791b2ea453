// Post-processors put special tokens around an encoded sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizers/components.h"

namespace tokenizers {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void process(std::vector<uint32_t>& ids) const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tokenizers
