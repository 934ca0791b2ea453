#include "support/utf8.h"

#include <gtest/gtest.h>

namespace tokenizers {
namespace {

TEST(Utf8, CompletePrefixHoldsBackOnlyAnUnfinishedCharacter) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"a\xE4", 1},               // first byte of three
      {"a\xE4\xBD", 1},           // two of three
      {"a\xE4\xBD\xA0", 4},       // whole
      {"\xF0\x9F\x98", 0},        // three of four
      {"a\xFF", 2},               // never valid: nothing to wait for
      {"a\xE4z", 3},              // already broken: nothing to wait for
      {"\xED\xA0", 2},            // would be a surrogate: cannot be finished
  };
  for (const auto& [s, n] : cases) EXPECT_EQ(utf8::complete_prefix(s), n) << testing::PrintToString(s);
}

TEST(Utf8, LossyRepairReplacesEachBrokenPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok", "ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xBD" "b", "\xEF\xBF\xBD" "b"},          // a cut-short character is one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: two bad bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    utf8::append_lossy(got, in);
    EXPECT_EQ(got, out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace tokenizers
