// A compiled PCRE2 expression in UTF and Unicode-property mode, JIT-compiled
// when the machine allows. Immutable and shareable across threads: every
// thread matches with its own scratch space.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tokenizers/error.h"

namespace tokenizers {

class Regex {
 public:
  [[nodiscard]] static Result<Regex> compile(const std::string& pattern);
  // A pattern that matches `literal` exactly.
  [[nodiscard]] static Result<Regex> literal(const std::string& literal);

  // Finds the first non-empty match at or after `start` in valid UTF-8
  // `subject`. Returns false when there is none, or an error when the
  // engine gives up (resource limits).
  [[nodiscard]] Result<bool> find(std::string_view subject, std::size_t start, std::size_t* begin,
                                  std::size_t* end) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  std::shared_ptr<Code> code_;
  std::string pattern_;
};

}  // namespace tokenizers
