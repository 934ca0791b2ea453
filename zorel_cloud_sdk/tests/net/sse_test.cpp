#include <zorel_cloud_sdk/sse.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorel_cloud_sdk {
namespace {

std::vector<std::string> feed(const std::vector<std::string>& pieces, std::size_t stop_after = SIZE_MAX) {
  SseLines reader;
  std::vector<std::string> lines;
  for (const auto& p : pieces) {
    reader.push(p, [&](std::string_view l) {
      lines.emplace_back(l);
      return lines.size() < stop_after;
    });
  }
  return lines;
}

TEST(SseLines, SplitsLinesAcrossPieces) {
  EXPECT_EQ(feed({"data: a\nda", "ta: b\n\n", "tail without feed"}),
            (std::vector<std::string>{"data: a", "data: b", ""}));
}

TEST(SseLines, CharacterSplitBetweenPiecesIsDecodedOnce) {
  // "é" is C3 A9; "€" is E2 82 AC, split in every possible place.
  EXPECT_EQ(feed({"caf\xC3", "\xA9\n"}), std::vector<std::string>{"caf\xC3\xA9"});
  EXPECT_EQ(feed({"\xE2", "\x82", "\xAC\n"}), std::vector<std::string>{"\xE2\x82\xAC"});
}

TEST(SseLines, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"a\xFF" "b\n", "a" + r + "b"},
      {"\xC0\xAF\n", r + r},             // overlong
      {"\xED\xA0\x80\n", r + r + r},     // surrogate
      {"\xE2\x82" "x\n", r + "x"},        // truncated sequence, then ASCII
      {"\xF4\x90\x80\x80\n", r + r + r + r},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(feed({c.in}), std::vector<std::string>{c.out});
}

TEST(SseLines, StoppingDropsTheRest) {
  SseLines reader;
  int n = 0;
  EXPECT_FALSE(reader.push("one\ntwo\nthree\n", [&](std::string_view) { return ++n < 2; }));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(reader.push("four\n", [&](std::string_view) { return ++n, true; }));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(reader.stopped());
}

}  // namespace
}  // namespace zorel_cloud_sdk
