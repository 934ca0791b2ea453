#include "normalizers/normalizer.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;

std::string run(const Normalizer& n, std::string text) {
  ok(n.normalize(text));
  return text;
}

TEST(Normalizers, Table) {
  struct Case {
    const char* name;
    NormalizerPtr n;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"nfc", normalizers::nfc(), "e\xCC\x81", "\xC3\xA9"},
      {"nfd", normalizers::nfd(), "\xC3\xA9", "e\xCC\x81"},
      {"nfkc_ligature", normalizers::nfkc(), "\xEF\xAC\x81x", "fix"},
      {"nfkd_fullwidth", normalizers::nfkd(), "\xEF\xBC\xA1", "A"},
      {"nfc_ascii_untouched", normalizers::nfc(), "plain", "plain"},
      {"lowercase", normalizers::lowercase(), "HeLLo \xC3\x84", "hello \xC3\xA4"},
      {"strip_both", normalizers::strip(true, true), " \t hi \xE3\x80\x80", "hi"},
      {"strip_left", normalizers::strip(true, false), "  hi  ", "hi  "},
      {"prepend", normalizers::prepend("\xE2\x96\x81"), "hi", "\xE2\x96\x81hi"},
      {"prepend_empty_stays_empty", normalizers::prepend("x"), "", ""},
      {"replace_literal", ok(normalizers::replace(" ", "\xE2\x96\x81")), "a b  c", "a\xE2\x96\x81" "b\xE2\x96\x81\xE2\x96\x81" "c"},
      {"replace_regex", ok(normalizers::replace(R"(\s+)", " ", true)), "a \t\n b", "a b"},
      {"sequence", normalizers::sequence({normalizers::lowercase(), normalizers::prepend("_")}), "AB", "_ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*c.n, c.in), c.out) << c.name;
}

TEST(Normalizers, BadReplacePatternsAreErrors) {
  EXPECT_FALSE(normalizers::replace("", "x").has_value());
  EXPECT_FALSE(normalizers::replace("[", "x", true).has_value());
}

}  // namespace
}  // namespace tokenizers
