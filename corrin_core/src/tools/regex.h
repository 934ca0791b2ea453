// Regular expressions of the tool-call formats (PCRE2, JIT-compiled, Unicode
// classes). A pattern is compiled once and may then be matched from any
// number of threads; each match uses its own scratch space.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessra_core/error.h"

namespace corrin_core {

class Regex {
 public:
  // One match: the byte span of the whole match and of each capture group
  // (npos offsets for a group that took no part).
  struct Match {
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [0] = whole match
    std::string_view group(std::string_view text, std::size_t i) const;
  };

  // A pattern that fails to compile is kept as its error and every match
  // reports it.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Number of a named group; 0 (the whole match) when there is none.
  std::size_t group_index(std::string_view name) const;
  // Every non-overlapping match, left to right. Invalid UTF-8 is allowed in
  // the text; no match spans it.
  [[nodiscard]] tessra_core::Result<std::vector<Match>> find_all(std::string_view text) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
  std::string compile_error_;
};

}  // namespace corrin_core
