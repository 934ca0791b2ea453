// The brain's constant regular expressions: Perl syntax, leftmost-first,
// Unicode-aware classes and word boundaries (PCRE2 in UTF + UCP mode), case
// folding only where the pattern says "(?i)". Compiled once by their owners
// (function-local statics) and shared read-only between threads; text that
// is not valid UTF-8 is matched as far as it is valid, never refused.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorel_zorel_lib::brain {

class Pattern {
 public:
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    // Capture groups 1..n as byte ranges; absent when the group did not take
    // part in the match.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  };

  // A pattern that does not compile is a programming error: the process
  // stops with `what` on standard error.
  Pattern(std::string_view pattern, const char* what);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match starting at or after byte `from`.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  bool search(std::string_view text) const { return find(text).has_value(); }

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace zorel_zorel_lib::brain
