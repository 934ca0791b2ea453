// The K-quant encoders' scale searches and the level rounding they share.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quantized/scale_search.h"
#include "tessra_core/result.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }

TEST(NearestTest, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    float in;
    int32_t want;
  };
  const Case cases[] = {
      {2.5f, 3},
      {-2.5f, -3},
      {0.5f, 1},
      {-0.5f, -1},
      {1.5f, 2},
      {0.49999997f, 0},
      {-0.0f, 0},
      {3.7f, 4},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e10f, std::numeric_limits<int32_t>::max()},
      {-1e10f, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::max()},
      {-2147483648.0f, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest(c.in), c.want) << c.in;
}

TEST(MakeQxQuantsTest, ZerosGiveZeroLevelsNotTheMidpoint) {
  const std::vector<float> x(16, 0.0f);
  std::vector<uint8_t> levels(16, 99);
  EXPECT_EQ(make_qx_quants(16, 32, x, levels, 1, std::nullopt), 0.0f);
  for (uint8_t l : levels) EXPECT_EQ(l, 0);
  EXPECT_EQ(make_qx_quants(0, 32, {}, {}, 1, std::nullopt), 0.0f);
}

TEST(MakeQxQuantsTest, PlainScaleMapsTheLargestMagnitudeToMinusB) {
  const std::vector<float> x = {1.0f, -1.0f};
  std::vector<uint8_t> levels(2);
  EXPECT_EQ(make_qx_quants(2, 4, x, levels, 0, std::nullopt), -0.25f);
  EXPECT_EQ(levels[0], 0);  // -4 + 4
  EXPECT_EQ(levels[1], 7);  // +4 clamped to 3, + 4

  const std::vector<float> y = {2.0f, -2.0f};  // the first of equal magnitudes wins
  EXPECT_LT(make_qx_quants(2, 4, y, levels, 0, std::nullopt), 0.0f);
  EXPECT_EQ(levels[0], 0);
}

TEST(MakeQxQuantsTest, ExactlyRepresentableGroupIsFoundExactly) {
  std::vector<float> x;
  for (int l = -4; l <= 3; ++l) x.push_back(-0.5f * static_cast<float>(l));  // peak -(-2.0) first
  std::vector<uint8_t> levels(8);
  for (int rmse_type : {1, 2, 3}) {
    EXPECT_EQ(make_qx_quants(8, 4, x, levels, rmse_type, std::nullopt), -0.5f) << rmse_type;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(levels[i], i) << rmse_type;
  }
}

TEST(MakeQxQuantsTest, RefinementNeverFitsWorseThanThePlainScale) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> x(16);
    for (float& v : x) v = dist(rng);
    std::vector<uint8_t> plain(16), refined(16);
    const float s0 = make_qx_quants(16, 4, x, plain, 0, std::nullopt);
    const float s1 = make_qx_quants(16, 4, x, refined, 1, std::nullopt);
    auto err = [&](float s, const std::vector<uint8_t>& L) {
      double e = 0.0;
      for (int i = 0; i < 16; ++i) {
        const double d = x[i] - s * (static_cast<int>(L[i]) - 4);
        e += double(x[i]) * x[i] * d * d;  // the x^2 weighting of RMSE type 1
      }
      return e;
    };
    EXPECT_LE(err(s1, refined), err(s0, plain) * (1 + 1e-5)) << trial;
    for (uint8_t l : refined) EXPECT_LE(l, 7);
  }
}

TEST(MakeQxQuantsTest, ZeroWeightsGiveNanAndKeepTheFirstFit) {
  const std::vector<float> x = {1.0f, -0.5f, 0.25f, 0.75f};
  const std::vector<float> w(4, 0.0f);
  std::vector<uint8_t> levels(4), plain(4);
  const float s = make_qx_quants(4, 4, x, levels, 1, std::span<const float>(w));
  EXPECT_TRUE(std::isnan(s));
  make_qx_quants(4, 4, x, plain, 0, std::nullopt);
  EXPECT_EQ(levels, plain);
}

TEST(MakeQxQuantsTest, BrokenPreconditionsStop) {
  const std::vector<float> x(4, 1.0f);
  std::vector<uint8_t> levels(3);
  EXPECT_THROW(make_qx_quants(4, 4, x, levels, 1, std::nullopt), Panic);
  std::vector<uint8_t> ok(4);
  EXPECT_THROW(make_qx_quants(4, 0, x, ok, 1, std::nullopt), Panic);
  EXPECT_THROW(make_qx_quants(4, 129, x, ok, 1, std::nullopt), Panic);  // levels would not fit a byte
  const std::vector<float> w(3, 1.0f);
  EXPECT_THROW(make_qx_quants(4, 4, x, ok, 1, std::span<const float>(w)), Panic);
}

TEST(MakeQ3QuantsTest, ZerosAndThePlainScale) {
  EXPECT_EQ(make_q3_quants(std::vector<float>(16, 0.0f), 4, true), 0.0f);
  EXPECT_EQ(make_q3_quants({}, 4, true), 0.0f);
  const std::vector<float> x = {1.0f, -1.0f};
  EXPECT_EQ(make_q3_quants(x, 4, false), -0.25f);
  EXPECT_THROW(make_q3_quants(x, 0, true), Panic);
}

TEST(MakeQ3QuantsTest, ExactlyRepresentableGroupIsFoundExactly) {
  std::vector<float> x;
  for (int l = -4; l <= 3; ++l) x.push_back(-0.25f * static_cast<float>(l));
  EXPECT_EQ(make_q3_quants(x, 4, true), -0.25f);
}

TEST(MakeQpQuantsTest, ZerosAndNegativeValues) {
  const std::vector<float> w(4, 1.0f);
  std::vector<uint8_t> levels(4, 9);
  EXPECT_EQ(make_qp_quants(4, 15, std::vector<float>{0.0f, -1.0f, -2.0f, 0.0f}, levels, w), 0.0f);
  for (uint8_t l : levels) EXPECT_EQ(l, 0);

  const std::vector<float> mixed = {1.0f, 2.0f, -3.0f, 3.0f};
  make_qp_quants(4, 3, mixed, levels, w);
  EXPECT_EQ(levels[2], 0);
}

TEST(MakeQpQuantsTest, ExactlyRepresentableGroupIsFoundExactly) {
  const std::vector<float> x = {1.0f, 2.0f, 3.0f};
  const std::vector<float> w(3, 1.0f);
  std::vector<uint8_t> levels(3);
  EXPECT_EQ(make_qp_quants(3, 3, x, levels, w), 1.0f);
  EXPECT_EQ(levels, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(MakeQpQuantsTest, ZeroWeightsGiveNan) {
  const std::vector<float> x = {1.0f, 2.5f, 3.0f};
  const std::vector<float> w(3, 0.0f);
  std::vector<uint8_t> levels(3);
  EXPECT_TRUE(std::isnan(make_qp_quants(3, 15, x, levels, w)));
  // The levels are the final rounding with the max-based scale (no grid point
  // beats an error of 0).
  EXPECT_EQ(levels, (std::vector<uint8_t>{5, 13, 15}));
}

TEST(MakeQpQuantsTest, LengthsMustMatch) {
  const std::vector<float> x(4, 1.0f);
  std::vector<uint8_t> levels(4);
  EXPECT_THROW(make_qp_quants(4, 15, x, levels, std::vector<float>(3, 1.0f)), Panic);
  EXPECT_THROW(make_qp_quants(5, 15, x, levels, std::vector<float>(4, 1.0f)), Panic);
}

TEST(MakeQkx1QuantsTest, EqualValuesGivePositiveZeros) {
  for (float v : {5.0f, -3.0f, 0.0f}) {
    const auto [scale, neg_min] = make_qkx1_quants(3, 5, std::vector<float>(16, v));
    EXPECT_EQ(bits_of(scale), 0u) << v;
    EXPECT_EQ(bits_of(neg_min), 0u) << v;
  }
}

TEST(MakeQkx1QuantsTest, ExactFits) {
  // Non-negative values: the minimum stays +0.0 and comes back as -0.0.
  const auto [s1, m1] = make_qkx1_quants(3, 5, std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f});
  EXPECT_EQ(s1, 1.0f);
  EXPECT_EQ(bits_of(m1), 0x80000000u);
  const auto [s2, m2] = make_qkx1_quants(3, 5, std::vector<float>{-1.0f, 0.0f, 1.0f, 2.0f});
  EXPECT_EQ(s2, 1.0f);
  EXPECT_EQ(m2, 1.0f);
  // With no tries the max-based scale comes back.
  const auto [s3, m3] = make_qkx1_quants(3, 0, std::vector<float>{-1.0f, 0.0f, 1.0f, 5.0f});
  EXPECT_EQ(s3, 2.0f);
  EXPECT_EQ(m3, 1.0f);
}

TEST(MakeQkx1QuantsTest, PositiveValuesNeverGiveANegativeMinimumTerm) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(0.1f, 4.0f);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> x(32);
    for (float& v : x) v = u(rng);
    const auto [scale, neg_min] = make_qkx1_quants(15, 5, x);
    EXPECT_GT(scale, 0.0f);
    EXPECT_FALSE(neg_min < 0.0f);
  }
  EXPECT_THROW(make_qkx1_quants(3, 5, {}), Panic);
  EXPECT_THROW(make_qkx1_quants(-1, 5, std::vector<float>{1.0f, 2.0f}), Panic);
}

TEST(MakeQkx3QuantsTest, DegenerateGroups) {
  const auto [s1, m1] = make_qkx3_quants(3, std::vector<float>(16, -3.0f), std::nullopt, -0.9f,
                                         0.05f, 36, false);
  EXPECT_EQ(s1, 0.0f);
  EXPECT_EQ(m1, 3.0f);
  const auto [s2, m2] = make_qkx3_quants(3, std::vector<float>(16, 5.0f), std::nullopt, -0.9f,
                                         0.05f, 36, false);
  EXPECT_GT(s2, 0.0f);  // the minimum becomes 0 and the search runs
  EXPECT_FALSE(m2 < 0.0f);
}

TEST(MakeQkx3QuantsTest, ExactFitAndTheUnrefinedScale) {
  const std::vector<float> x = {-1.0f, 0.0f, 1.0f, 2.0f};
  const std::vector<float> w(4, 1.0f);
  const auto [s0, m0] = make_qkx3_quants(3, x, std::span<const float>(w), -0.9f, 0.05f, 0, false);
  EXPECT_EQ(s0, 1.0f);
  EXPECT_EQ(m0, 1.0f);
  const auto [s1, m1] = make_qkx3_quants(3, x, std::span<const float>(w), -0.9f, 0.05f, 36, true);
  EXPECT_EQ(s1, 1.0f);  // an exact fit has error 0: no grid point beats it strictly
  EXPECT_EQ(m1, 1.0f);
}

TEST(MakeQkx3QuantsTest, GridSearchNeverFitsWorseThanTheMaxBasedScale) {
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> x(32);
    for (float& v : x) v = dist(rng);
    auto err = [&](std::pair<float, float> sm) {
      double e = 0.0;
      for (float v : x) {
        const int l = std::clamp(nearest((v + sm.second) / sm.first), 0, 15);
        const double d = l * double(sm.first) - sm.second - v;
        e += double(v) * v * d * d;
      }
      return e;
    };
    const auto base = make_qkx3_quants(15, x, std::nullopt, -0.9f, 0.05f, 0, false);
    const auto best = make_qkx3_quants(15, x, std::nullopt, -0.9f, 0.05f, 36, false);
    EXPECT_LE(err(best), err(base) * 1.05) << trial;
  }
}

TEST(MakeQkx3QuantsTest, BrokenPreconditionsStop) {
  EXPECT_THROW(make_qkx3_quants(3, std::vector<float>(33, 1.0f), std::nullopt, -0.9f, 0.05f, 36, false),
               Panic);
  const std::vector<float> w(15, 1.0f);
  EXPECT_THROW(make_qkx3_quants(3, std::vector<float>(16, 1.0f), std::span<const float>(w), -0.9f,
                                0.05f, 36, false),
               Panic);
  EXPECT_THROW(make_qkx3_quants(3, {}, std::nullopt, -0.9f, 0.05f, 36, false), Panic);
}

}  // namespace
}  // namespace tessra_core
