#include "support/number_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tessra_core {
namespace {

TEST(NumberText, DebugTextOfDoubles) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},        {1.0, "1.0"},          {-2.5, "-2.5"},
      {0.1, "0.1"},       {1e-4, "0.0001"},      {9.5e-5, "9.5e-5"},    {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},              {1e16, "1e16"},        {-1.5e16, "-1.5e16"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_debug_text(c.v), c.text) << c.text;
}

TEST(NumberText, FloatsUseTheirOwnShortestDigits) {
  // 0.1f is not 0.1 as a double: the float form gives the float's digits.
  EXPECT_EQ(float_debug_text(0.1f), "0.1");
  // A large whole float prints its shortest digits, not its exact binary value.
  EXPECT_EQ(float_debug_text(725257920.0f), "725257900.0");
  EXPECT_EQ(float_debug_text(1e20f), "1e20");
}

TEST(NumberText, PositionalFormNeverUsesAnExponent) {
  const auto text = [](auto v) {
    std::string out = "x=";
    append_float_positional(out, v);
    return out;
  };
  EXPECT_EQ(text(2.0), "x=2");
  EXPECT_EQ(text(-0.5), "x=-0.5");
  EXPECT_EQ(text(1e-7), "x=0.0000001");
  EXPECT_EQ(text(1e20f), "x=100000000000000000000");
  EXPECT_EQ(text(std::numeric_limits<float>::quiet_NaN()), "x=NaN");
  EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "x=-inf");
}

TEST(NumberText, ShortestTextPicksTheShorterForm) {
  EXPECT_EQ(float_shortest_text(2.0), "2");
  EXPECT_EQ(float_shortest_text(1e20), "1e+20");
  EXPECT_EQ(float_shortest_text(0.25f), "0.25");
  EXPECT_EQ(float_shortest_text(-std::numeric_limits<double>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace tessra_core
