#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tessra_core {
namespace {

using Status = Utf8Step::Status;

TEST(Utf8Step, ReportsStatusLengthAndCodePoint) {
  struct Case {
    std::string_view bytes;
    Status status;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", Status::Ok, 1, U'A'},
      {"\xC3\xA9", Status::Ok, 2, U'\u00E9'},
      {"\xE3\x80\x80", Status::Ok, 3, U'\u3000'},
      {"\xF0\x9F\x98\x80", Status::Ok, 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", Status::Ok, 4, U'\U0010FFFF'},
      {"\x80", Status::Invalid, 1, 0},              // lone continuation byte
      {"\xC0\xAF", Status::Invalid, 1, 0},          // overlong lead
      {"\xE0\x80\x80", Status::Invalid, 1, 0},      // overlong three-byte form
      {"\xED\xA0\x80", Status::Invalid, 1, 0},      // surrogate
      {"\xF4\x90\x80\x80", Status::Invalid, 1, 0},  // above U+10FFFF
      {"\xF5\x80", Status::Invalid, 1, 0},
      {"\xE3\x80" "A", Status::Invalid, 2, 0},      // broken after two good bytes
      {"\xF0\x9F\x98" "A", Status::Invalid, 3, 0},
      {"\xC3", Status::Truncated, 1, 0},
      {"\xF0\x9F\x98", Status::Truncated, 3, 0},
  };
  for (const Case& c : cases) {
    const Utf8Step step = decode_utf8_step(c.bytes, 0);
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.length, c.length);
    if (c.status == Status::Ok) {
      EXPECT_EQ(step.code_point, c.code_point);
    }
  }
}

TEST(Utf8Step, DecodesFromTheGivenPosition) {
  const std::string_view s = "a\xC3\xA9";
  const Utf8Step step = decode_utf8_step(s, 1);
  EXPECT_TRUE(step.ok());
  EXPECT_EQ(step.length, 2u);
  EXPECT_EQ(step.code_point, U'\u00E9');
}

}  // namespace
}  // namespace tessra_core
