// The AVX2 block dot products against two references: a scalar model of their
// own arithmetic (exact lane sums, one fused multiply-add per lane and block,
// the fixed lane reduction), which they must match bit for bit, and the
// portable vec_dot_unopt of each format, which they must match to float
// rounding. Also the registration behind GgmlType::vec_dot / vec_dot_4 and the
// software widening of half-precision scales. Kernel tests run only on a
// processor with AVX2 and FMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "quantized/k_quants_avx2.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/k_quants.h"

namespace tessra_core {
namespace {

bool have_avx2_fma() {
  const CpuFeatures f = cpu_features();
  return f.avx2 && f.fma;
}

#define REQUIRE_AVX2_FMA() \
  if (!have_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA"

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// ---------------------------------------------------------------------------
// Decoding, written from the record layouts.

int q4_0_value(const BlockQ4_0& x, int v) {
  return (v < 16 ? (x.qs[v] & 0x0F) : (x.qs[v - 16] >> 4)) - 8;
}

int q2k_value(const BlockQ2K& x, int v) {
  const int h = v / 128, s = (v % 128) / 32, l = v % 32;
  return (x.qs[32 * h + l] >> (2 * s)) & 3;
}

int q3k_value(const BlockQ3K& x, int v) {
  const int h = v / 128, s = (v % 128) / 32, l = v % 32;
  const int low = (x.qs[32 * h + l] >> (2 * s)) & 3;
  const bool high = (x.hmask[l] >> (4 * h + s)) & 1;
  return high ? low : low - 4;
}

// Signed scale of 16-value run j.
int q3k_scale(const BlockQ3K& x, int j) {
  const int low = j < 8 ? (x.scales[j] & 0x0F) : (x.scales[j - 8] >> 4);
  const int high = (x.scales[8 + j % 4] >> (2 * (j / 4))) & 3;
  return (low | (high << 4)) - 32;
}

// Q4K / Q5K 6-bit scale and minimum levels of group j.
std::pair<int, int> k_scale_min(const uint8_t* q, int j) {
  if (j < 4) return {q[j] & 63, q[j + 4] & 63};
  return {(q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4), (q[j + 4] >> 4) | ((q[j] >> 6) << 4)};
}

int q4k_value(const BlockQ4K& x, int v) {
  const int g = v / 32, l = v % 32;
  const uint8_t b = x.qs[32 * (g / 2) + l];
  return g % 2 == 0 ? (b & 0x0F) : (b >> 4);
}

int q5k_value(const BlockQ5K& x, int v) {
  const int g = v / 32, l = v % 32;
  const uint8_t b = x.qs[32 * (g / 2) + l];
  const int nib = g % 2 == 0 ? (b & 0x0F) : (b >> 4);
  return nib | (((x.qh[l] >> g) & 1) << 4);
}

int q6k_value(const BlockQ6K& x, int v) {
  const int h = v / 128, s = (v % 128) / 32, l = v % 32;
  const uint8_t lb = x.ql[64 * h + 32 * (s & 1) + l];
  const int low = s < 2 ? (lb & 0x0F) : (lb >> 4);
  const int high = (x.qh[32 * h + l] >> (2 * s)) & 3;
  return (low | (high << 4)) - 32;
}

// ---------------------------------------------------------------------------
// The kernels' arithmetic, modelled in scalar code.

struct Model {
  float acc[8] = {};
  float magnitude = 0.0f;  // sum of |terms|, for comparisons with the portable kernel

  void lanes(float s, const int64_t (&l)[8]) {
    for (int k = 0; k < 8; ++k) {
      ASSERT_LE(std::llabs(l[k]), int64_t{1} << 24);
      acc[k] = std::fma(s, static_cast<float>(l[k]), acc[k]);
      magnitude += std::fabs(s * static_cast<float>(l[k]));
    }
  }
  float reduce() const {
    float e[4];
    for (int j = 0; j < 4; ++j) e[j] = acc[j] + acc[j + 4];
    return (e[0] + e[2]) + (e[1] + e[3]);
  }
};

// Lane k of a 256-value block: sum over groups g of scale(32g + 4k) times the
// products of values 4k .. 4k + 3 of the group.
template <class Value, class Scale>
void group_lanes(int64_t (&l)[8], const int8_t* y, Value value, Scale scale) {
  for (int k = 0; k < 8; ++k) {
    l[k] = 0;
    for (int g = 0; g < 8; ++g) {
      int64_t sub = 0;
      for (int v = 32 * g + 4 * k; v < 32 * g + 4 * k + 4; ++v) sub += int64_t{value(v)} * y[v];
      l[k] += scale(32 * g + 4 * k) * sub;
    }
  }
}

int64_t bs(const BlockQ8K& y, int g) { return int64_t{y.bsums[2 * g]} + y.bsums[2 * g + 1]; }

float model(std::span<const BlockQ4_0> xs, std::span<const BlockQ8_0> ys, float* mag) {
  Model m;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    int64_t l[8];
    for (int k = 0; k < 8; ++k) {
      l[k] = 0;
      for (int v = 4 * k; v < 4 * k + 4; ++v) l[k] += int64_t{q4_0_value(xs[i], v)} * ys[i].qs[v];
    }
    m.lanes(ys[i].d.to_f32() * xs[i].d.to_f32(), l);
  }
  *mag = m.magnitude;
  return m.reduce();
}

float model(std::span<const BlockQ8_0> xs, std::span<const BlockQ8_0> ys, float* mag) {
  Model m;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    int64_t l[8];
    for (int k = 0; k < 8; ++k) {
      l[k] = 0;
      for (int v = 4 * k; v < 4 * k + 4; ++v) l[k] += int64_t{xs[i].qs[v]} * ys[i].qs[v];
    }
    m.lanes(ys[i].d.to_f32() * xs[i].d.to_f32(), l);
  }
  *mag = m.magnitude;
  return m.reduce();
}

float model(std::span<const BlockQ2K> xs, std::span<const BlockQ8K> ys, float* mag) {
  Model m;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const BlockQ2K& x = xs[i];
    const BlockQ8K& y = ys[i];
    int64_t mins[8];
    for (int k = 0; k < 8; ++k) {
      mins[k] = int64_t{x.scales[2 * k] >> 4} * y.bsums[2 * k] +
                int64_t{x.scales[2 * k + 1] >> 4} * y.bsums[2 * k + 1];
    }
    m.lanes((-y.d) * x.dmin.to_f32(), mins);
    int64_t l[8];
    group_lanes(l, y.qs, [&](int v) { return q2k_value(x, v); },
                [&](int v) { return x.scales[v / 16] & 0x0F; });
    m.lanes(y.d * x.d.to_f32(), l);
  }
  *mag = m.magnitude;
  return m.reduce();
}

float model(std::span<const BlockQ3K> xs, std::span<const BlockQ8K> ys, float* mag) {
  Model m;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const BlockQ3K& x = xs[i];
    int64_t l[8];
    group_lanes(l, ys[i].qs, [&](int v) { return q3k_value(x, v); },
                [&](int v) { return q3k_scale(x, v / 16); });
    m.lanes(ys[i].d * x.d.to_f32(), l);
  }
  *mag = m.magnitude;
  return m.reduce();
}

float model(std::span<const BlockQ4K> xs, std::span<const BlockQ8K> ys, float* mag) {
  Model m;
  float accm[4] = {};
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const BlockQ4K& x = xs[i];
    const BlockQ8K& y = ys[i];
    const float dm = (-y.d) * x.dmin.to_f32();
    for (int j = 0; j < 4; ++j) {
      const int64_t p = k_scale_min(x.scales, 2 * j).second * bs(y, 2 * j) +
                        k_scale_min(x.scales, 2 * j + 1).second * bs(y, 2 * j + 1);
      accm[j] = std::fma(dm, static_cast<float>(p), accm[j]);
      m.magnitude += std::fabs(dm * static_cast<float>(p));
    }
    int64_t l[8];
    group_lanes(l, y.qs, [&](int v) { return q4k_value(x, v); },
                [&](int v) { return k_scale_min(x.scales, v / 32).first; });
    m.lanes(y.d * x.d.to_f32(), l);
  }
  *mag = m.magnitude;
  return ((accm[0] + accm[2]) + (accm[1] + accm[3])) + m.reduce();
}

float model(std::span<const BlockQ5K> xs, std::span<const BlockQ8K> ys, float* mag) {
  Model m;
  float accm = 0.0f;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const BlockQ5K& x = xs[i];
    const BlockQ8K& y = ys[i];
    int64_t p = 0;
    for (int g = 0; g < 8; ++g) p += k_scale_min(x.scales, g).second * bs(y, g);
    const float t = ((-y.d) * x.dmin.to_f32()) * static_cast<float>(p);
    accm = accm + t;
    m.magnitude += std::fabs(t);
    int64_t l[8];
    group_lanes(l, y.qs, [&](int v) { return q5k_value(x, v); },
                [&](int v) { return k_scale_min(x.scales, v / 32).first; });
    m.lanes(y.d * x.d.to_f32(), l);
  }
  *mag = m.magnitude;
  return accm + m.reduce();
}

float model(std::span<const BlockQ6K> xs, std::span<const BlockQ8K> ys, float* mag) {
  Model m;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const BlockQ6K& x = xs[i];
    int64_t l[8];
    group_lanes(l, ys[i].qs, [&](int v) { return q6k_value(x, v); },
                [&](int v) { return x.scales[v / 16]; });
    m.lanes(ys[i].d * x.d.to_f32(), l);
  }
  *mag = m.magnitude;
  return m.reduce();
}

float model(std::span<const BlockQ8K> xs, std::span<const BlockQ8K> ys, float* mag) {
  Model m;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    int64_t l[8] = {};
    for (int r = 0; r < 16; ++r) {
      for (int k = 0; k < 8; ++k) {
        for (int v = 16 * r + 2 * k; v < 16 * r + 2 * k + 2; ++v) l[k] += int64_t{xs[i].qs[v]} * ys[i].qs[v];
      }
    }
    m.lanes(xs[i].d * ys[i].d, l);
  }
  *mag = m.magnitude;
  return m.reduce();
}

// ---------------------------------------------------------------------------
// Random records: every byte random, then the scale fields set to finite
// values of either sign.

using Rng = std::mt19937;

f16 random_half(Rng& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-12, 2);
  return f16::from_f32(std::ldexp(u(rng), e(rng)));
}

template <class T>
T random_bytes(Rng& rng) {
  T t;
  auto* p = reinterpret_cast<uint8_t*>(&t);
  std::uniform_int_distribution<int> b(0, 255);
  for (std::size_t i = 0; i < sizeof t; ++i) p[i] = static_cast<uint8_t>(b(rng));
  return t;
}

void fix_bsums(BlockQ8K& y) {
  for (int j = 0; j < 16; ++j) {
    int s = 0;
    for (int i = 16 * j; i < 16 * j + 16; ++i) s += y.qs[i];
    y.bsums[j] = static_cast<int16_t>(s);
  }
}

template <class T>
T random_record(Rng& rng);

template <>
BlockQ8K random_record(Rng& rng) {
  auto y = random_bytes<BlockQ8K>(rng);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  y.d = d(rng);
  fix_bsums(y);
  return y;
}
template <>
BlockQ8_0 random_record(Rng& rng) {
  // As the Q8_0 quantizer gives them (no -128), the kernel's precondition.
  auto y = random_bytes<BlockQ8_0>(rng);
  for (int8_t& q : y.qs) q = q == -128 ? int8_t{-127} : q;
  y.d = random_half(rng);
  return y;
}
template <>
BlockQ4_0 random_record(Rng& rng) {
  auto x = random_bytes<BlockQ4_0>(rng);
  x.d = random_half(rng);
  return x;
}
template <>
BlockQ2K random_record(Rng& rng) {
  auto x = random_bytes<BlockQ2K>(rng);
  x.d = random_half(rng);
  x.dmin = random_half(rng);
  return x;
}
template <>
BlockQ3K random_record(Rng& rng) {
  auto x = random_bytes<BlockQ3K>(rng);
  x.d = random_half(rng);
  return x;
}
template <>
BlockQ4K random_record(Rng& rng) {
  auto x = random_bytes<BlockQ4K>(rng);
  x.d = random_half(rng);
  x.dmin = random_half(rng);
  return x;
}
template <>
BlockQ5K random_record(Rng& rng) {
  auto x = random_bytes<BlockQ5K>(rng);
  x.d = random_half(rng);
  x.dmin = random_half(rng);
  return x;
}
template <>
BlockQ6K random_record(Rng& rng) {
  auto x = random_bytes<BlockQ6K>(rng);
  x.d = random_half(rng);
  return x;
}

template <class T>
std::vector<T> random_row(Rng& rng, std::size_t n) {
  std::vector<T> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(random_record<T>(rng));
  return v;
}

// ---------------------------------------------------------------------------
// Per-format kernels.

template <class T>
struct Kernel;
template <>
struct Kernel<BlockQ4_0> {
  static constexpr auto one = avx2::vec_dot_q4_0_q8_0;
};
template <>
struct Kernel<BlockQ8_0> {
  static constexpr auto one = avx2::vec_dot_q8_0_q8_0;
  static constexpr auto four = avx2::vec_dot_q8_0_q8_0_4;
};
template <>
struct Kernel<BlockQ2K> {
  static constexpr auto one = avx2::vec_dot_q2k_q8k;
};
template <>
struct Kernel<BlockQ3K> {
  static constexpr auto one = avx2::vec_dot_q3k_q8k;
};
template <>
struct Kernel<BlockQ4K> {
  static constexpr auto one = avx2::vec_dot_q4k_q8k;
  static constexpr auto four = avx2::vec_dot_q4k_q8k_4;
};
template <>
struct Kernel<BlockQ5K> {
  static constexpr auto one = avx2::vec_dot_q5k_q8k;
};
template <>
struct Kernel<BlockQ6K> {
  static constexpr auto one = avx2::vec_dot_q6k_q8k;
  static constexpr auto four = avx2::vec_dot_q6k_q8k_4;
};
template <>
struct Kernel<BlockQ8K> {
  static constexpr auto one = avx2::vec_dot_q8k_q8k;
};

template <class T>
class AvxBlockDotTest : public ::testing::Test {};
using AllFormats = ::testing::Types<BlockQ4_0, BlockQ8_0, BlockQ2K, BlockQ3K, BlockQ4K, BlockQ5K,
                                    BlockQ6K, BlockQ8K>;
TYPED_TEST_SUITE(AvxBlockDotTest, AllFormats);

TYPED_TEST(AvxBlockDotTest, RandomRowsMatchTheModelExactlyAndThePortableKernelToRounding) {
  REQUIRE_AVX2_FMA();
  using X = TypeParam;
  using Y = typename GgmlType<X>::DotPartner;
  for (const std::size_t nb : {1u, 2u, 3u, 7u, 13u, 33u, 64u}) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
      Rng rng(1000 * static_cast<uint32_t>(nb) + seed);
      const auto xs = random_row<X>(rng, nb);
      const auto ys = random_row<Y>(rng, nb);
      float mag = 0.0f;
      const float expected = model(std::span<const X>(xs), std::span<const Y>(ys), &mag);
      const float got = Kernel<X>::one(xs, ys);
      EXPECT_EQ(bits(got), bits(expected)) << "nb " << nb << " seed " << seed << ": " << got << " vs " << expected;
      EXPECT_EQ(bits(Kernel<X>::one(xs, ys)), bits(got)) << "a second call differs";
      const float portable = GgmlType<X>::vec_dot_unopt(nb * GgmlType<X>::BLOCK_SIZE, xs, ys);
      EXPECT_NEAR(got, portable, 2e-5f * mag + 1e-30f) << "nb " << nb << " seed " << seed;
    }
  }
}

TYPED_TEST(AvxBlockDotTest, PairsTheCommonPrefixAndGivesPositiveZeroWhenEmpty) {
  REQUIRE_AVX2_FMA();
  using X = TypeParam;
  using Y = typename GgmlType<X>::DotPartner;
  Rng rng(7);
  const auto xs = random_row<X>(rng, 5);
  const auto ys = random_row<Y>(rng, 5);
  const std::span<const X> x3(xs.data(), 3);
  const std::span<const Y> y3(ys.data(), 3);
  EXPECT_EQ(bits(Kernel<X>::one(x3, ys)), bits(Kernel<X>::one(x3, y3)));
  EXPECT_EQ(bits(Kernel<X>::one(xs, y3)), bits(Kernel<X>::one(x3, y3)));
  EXPECT_EQ(bits(Kernel<X>::one({}, ys)), 0u);
  EXPECT_EQ(bits(Kernel<X>::one(xs, {})), 0u);
}

TYPED_TEST(AvxBlockDotTest, VecDotTakesTheKernelOnThisProcessor) {
  REQUIRE_AVX2_FMA();
  using X = TypeParam;
  using Y = typename GgmlType<X>::DotPartner;
  Rng rng(11);
  const auto xs = random_row<X>(rng, 9);
  const auto ys = random_row<Y>(rng, 9);
  EXPECT_EQ(bits(GgmlType<X>::vec_dot(0, xs, ys)), bits(Kernel<X>::one(xs, ys)));
  const auto two = GgmlType<X>::vec_dot_2(0, xs, std::span<const X>(xs).subspan(1), ys);
  EXPECT_EQ(bits(two[1]), bits(Kernel<X>::one(std::span<const X>(xs).subspan(1), ys)));
}

TYPED_TEST(AvxBlockDotTest, ZeroScaleGivesZeroAndNanScaleGivesNan) {
  REQUIRE_AVX2_FMA();
  using X = TypeParam;
  using Y = typename GgmlType<X>::DotPartner;
  Rng rng(13);
  auto xs = random_row<X>(rng, 4);
  auto ys = random_row<Y>(rng, 4);
  auto zero_ys = ys;
  for (Y& y : zero_ys) {
    if constexpr (std::is_same_v<decltype(y.d), float>) {
      y.d = 0.0f;
    } else {
      y.d = f16::from_f32(0.0f);
    }
  }
  EXPECT_EQ(bits(Kernel<X>::one(xs, zero_ys)), 0u);
  auto nan_xs = xs;
  if constexpr (std::is_same_v<decltype(nan_xs[2].d), float>) {
    nan_xs[2].d = std::numeric_limits<float>::quiet_NaN();
  } else {
    nan_xs[2].d = f16::from_bits(0x7E00);
  }
  EXPECT_TRUE(std::isnan(Kernel<X>::one(nan_xs, ys)));
}

// Every weight byte 0xFF (the largest levels, or -1 for Q8_0) against the
// extreme activations: the byte products must not saturate.
TYPED_TEST(AvxBlockDotTest, AllMaximalQuantsMatchTheModel) {
  REQUIRE_AVX2_FMA();
  using X = TypeParam;
  using Y = typename GgmlType<X>::DotPartner;
  for (const int act : {-128, -127, 127}) {
    if (act == -128 && std::is_same_v<X, BlockQ8_0>) continue;  // outside the precondition
    Rng rng(17);
    auto xs = random_row<X>(rng, 3);
    auto ys = random_row<Y>(rng, 3);
    for (X& x : xs) {
      const auto d = x.d;
      std::memset(&x, 0xFF, sizeof x);
      x.d = d;
      if constexpr (requires { x.dmin; }) x.dmin = f16::from_f32(0.5f);
    }
    for (Y& y : ys) {
      for (int8_t& q : y.qs) q = static_cast<int8_t>(act);
      if constexpr (std::is_same_v<Y, BlockQ8K>) fix_bsums(y);
    }
    float mag = 0.0f;
    const float expected = model(std::span<const X>(xs), std::span<const Y>(ys), &mag);
    EXPECT_EQ(bits(Kernel<X>::one(xs, ys)), bits(expected)) << "activations " << act;
    EXPECT_NEAR(Kernel<X>::one(xs, ys), GgmlType<X>::vec_dot_unopt(0, xs, ys), 2e-5f * mag);
  }
}

// ---------------------------------------------------------------------------
// Four-row forms.

template <class T>
class AvxBlockDot4Test : public ::testing::Test {};
using FourRowFormats = ::testing::Types<BlockQ8_0, BlockQ4K, BlockQ6K>;
TYPED_TEST_SUITE(AvxBlockDot4Test, FourRowFormats);

TYPED_TEST(AvxBlockDot4Test, EachRowIsTheSingleRowKernelBitForBit) {
  REQUIRE_AVX2_FMA();
  using X = TypeParam;
  using Y = typename GgmlType<X>::DotPartner;
  // Equal lengths (the shared pass), then rows of different lengths.
  const std::vector<std::array<std::size_t, 4>> shapes = {
      {6, 6, 6, 6}, {1, 1, 1, 1}, {0, 0, 0, 0}, {6, 3, 6, 0}, {9, 9, 9, 2}};
  Rng rng(19);
  const auto ys = random_row<Y>(rng, 6);
  for (const auto& shape : shapes) {
    std::vector<std::vector<X>> rows;
    for (std::size_t n : shape) rows.push_back(random_row<X>(rng, n));
    const auto got = Kernel<X>::four(rows[0], rows[1], rows[2], rows[3], ys);
    const auto via_interface = GgmlType<X>::vec_dot_4(0, rows[0], rows[1], rows[2], rows[3], ys);
    for (int r = 0; r < 4; ++r) {
      const float one = Kernel<X>::one(rows[r], ys);
      EXPECT_EQ(bits(got[r]), bits(one)) << "row " << r << " of " << shape[0] << "," << shape[1];
      EXPECT_EQ(bits(via_interface[r]), bits(one)) << "row " << r;
    }
  }
}

// ---------------------------------------------------------------------------
// Cases with exactly known results.

template <class X>
float dot1(const X& x, const typename GgmlType<X>::DotPartner& y) {
  return Kernel<X>::one(std::span<const X>(&x, 1), std::span<const typename GgmlType<X>::DotPartner>(&y, 1));
}

BlockQ8K q8k_filled(int8_t q, float d) {
  BlockQ8K y;
  std::memset(&y, 0, sizeof y);
  for (int8_t& v : y.qs) v = q;
  y.d = d;
  fix_bsums(y);
  return y;
}

TEST(AvxBlockDotExact, Q8KByQ8KAllMinus128) {
  REQUIRE_AVX2_FMA();
  const BlockQ8K x = q8k_filled(-128, 0.375f);
  const BlockQ8K y = q8k_filled(-128, -0.0625f);
  // Eight lanes of s * 32 * 16384.
  EXPECT_EQ(dot1(x, y), (0.375f * -0.0625f) * 524288.0f * 8.0f);
}

TEST(AvxBlockDotExact, Q6KExtremeStoredValues) {
  REQUIRE_AVX2_FMA();
  BlockQ6K x;
  std::memset(&x, 0, sizeof x);
  for (int8_t& s : x.scales) s = 1;
  x.d = f16::from_f32(1.0f);
  const BlockQ8K y = q8k_filled(1, 1.0f);
  EXPECT_EQ(dot1(x, y), -32.0f * 256.0f);  // stored 0 is -32
  std::memset(x.ql, 0xFF, sizeof x.ql);
  std::memset(x.qh, 0xFF, sizeof x.qh);
  EXPECT_EQ(dot1(x, y), 31.0f * 256.0f);  // stored 63 is 31
  for (int8_t& s : x.scales) s = -128;
  const BlockQ8K ym = q8k_filled(-128, 1.0f);
  EXPECT_EQ(dot1(x, ym), 31.0f * -128.0f * -128.0f * 256.0f);
}

TEST(AvxBlockDotExact, Q4KWithoutMinimumLevelsIsTheMainTermAlone) {
  REQUIRE_AVX2_FMA();
  Rng rng(23);
  BlockQ4K x = random_record<BlockQ4K>(rng);
  // Minimum levels m_0..3 live in bytes 4..7 (low six bits), m_4..7 in the
  // high nibbles of bytes 8..11 and the top bits of bytes 4..7.
  for (int j = 4; j < 8; ++j) x.scales[j] = 0;
  for (int j = 8; j < 12; ++j) x.scales[j] &= 0x0F;
  const BlockQ8K y = random_record<BlockQ8K>(rng);
  const float with_min_scale = dot1(x, y);
  x.dmin = f16::from_f32(1000.0f);
  EXPECT_EQ(bits(dot1(x, y)), bits(with_min_scale));
  float mag = 0.0f;
  EXPECT_EQ(bits(with_min_scale), bits(model(std::span<const BlockQ4K>(&x, 1), std::span<const BlockQ8K>(&y, 1), &mag)));
}

// A record whose values all decode to zero leaves the accumulators exactly as
// they were: the row with it inserted gives the same bits as the row without.
template <class X>
void expect_zero_record_adds_nothing(const X& zero) {
  using Y = typename GgmlType<X>::DotPartner;
  Rng rng(29);
  const auto xs = random_row<X>(rng, 4);
  const auto ys = random_row<Y>(rng, 5);
  std::vector<X> with = {xs[0], xs[1], zero, xs[2], xs[3]};
  std::vector<Y> ys_without = {ys[0], ys[1], ys[3], ys[4]};
  EXPECT_EQ(bits(Kernel<X>::one(with, ys)), bits(Kernel<X>::one(xs, ys_without)));
}

TEST(AvxBlockDotExact, RecordsDecodingToZeroAddNothing) {
  REQUIRE_AVX2_FMA();
  Rng rng(31);
  auto q4 = random_record<BlockQ4_0>(rng);
  std::memset(q4.qs, 0x88, sizeof q4.qs);  // every nibble 8
  expect_zero_record_adds_nothing(q4);
  auto q6 = random_record<BlockQ6K>(rng);
  std::memset(q6.ql, 0x00, sizeof q6.ql);
  std::memset(q6.qh, 0xAA, sizeof q6.qh);  // every value 32
  expect_zero_record_adds_nothing(q6);
  auto q3 = random_record<BlockQ3K>(rng);
  std::memset(q3.qs, 0x00, sizeof q3.qs);
  std::memset(q3.hmask, 0xFF, sizeof q3.hmask);  // low bits 0, high bit set
  expect_zero_record_adds_nothing(q3);
}

TEST(AvxBlockDotExact, Q8_0WeightMinus128AndQ4_0ActivationMinus128AreExact) {
  REQUIRE_AVX2_FMA();
  BlockQ8_0 x;
  for (int v = 0; v < 32; ++v) x.qs[v] = static_cast<int8_t>(v % 2 == 0 ? -128 : 127);
  x.d = f16::from_f32(1.0f);
  BlockQ8_0 y;
  for (int v = 0; v < 32; ++v) y.qs[v] = static_cast<int8_t>(v % 4 < 2 ? -127 : 127);
  y.d = f16::from_f32(1.0f);
  int64_t exact = 0;
  for (int v = 0; v < 32; ++v) exact += int64_t{x.qs[v]} * y.qs[v];
  EXPECT_EQ(dot1(x, y), static_cast<float>(exact));

  BlockQ4_0 w;
  std::memset(w.qs, 0x00, sizeof w.qs);  // every value -8
  w.d = f16::from_f32(1.0f);
  BlockQ8_0 a;
  for (int8_t& q : a.qs) q = -128;
  a.d = f16::from_f32(1.0f);
  EXPECT_EQ(dot1(w, a), 32.0f * 8.0f * 128.0f);
}

// ---------------------------------------------------------------------------
// The software widening of half-precision scales, for processors without F16C.

TEST(AvxBlockDotScales, SoftwareWideningMatchesTheHalfTypeForEveryPattern) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float soft = widen_f16_bits_soft(static_cast<uint16_t>(h));
    const float ref = f16::from_bits(static_cast<uint16_t>(h)).to_f32();
    ASSERT_EQ(bits(soft), bits(ref)) << std::hex << h;
  }
}

}  // namespace
}  // namespace tessra_core

namespace tessra_core {
namespace {

// The scalar rule the Q8K quantizer applies to every value.
int8_t q8k_level(float x, float inv) {
  const float v = x * inv;
  const float r = std::round(v);
  if (std::isnan(r)) return 0;
  return static_cast<int8_t>(std::clamp(r, -128.0f, 127.0f));
}

TEST(AvxQ8KLevels, MatchTheScalarRoundingOnEveryValue) {
  REQUIRE_AVX2_FMA();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  struct Case {
    const char* what;
    float inv;
    std::vector<float> x;
  };
  std::vector<Case> cases;
  std::vector<float> r(QK_K);
  for (float& v : r) v = uni(rng);
  cases.push_back({"random, peak scaled to 127", -127.0f, r});
  cases.push_back({"random, scale past the range", 1000.0f, r});
  cases.push_back(
      {"every level -128 (the smallest group sums)", 1000.0f, std::vector<float>(QK_K, -1.0f)});
  cases.push_back(
      {"every level 127 (the largest group sums)", 1000.0f, std::vector<float>(QK_K, 1.0f)});
  // Every half step from -130 to 130 (ties round away from zero), and the
  // floats just either side of a few of them.
  std::vector<float> halves;
  for (int k = -260; k < -4; ++k) halves.push_back(static_cast<float>(k) / 2.0f);
  for (float h : {0.5f, -0.5f, 2.5f, -2.5f, 126.5f, -127.5f}) {
    halves.push_back(std::nextafter(h, 0.0f));
    halves.push_back(std::nextafter(h, 2.0f * h));
  }
  halves.resize(QK_K, 0.25f);
  cases.push_back({"halves and their neighbours", 1.0f, halves});
  std::vector<float> special(QK_K, 1.0f);
  special[0] = nan;
  special[1] = -nan;
  special[2] = inf;
  special[3] = -inf;
  special[4] = -0.0f;
  special[5] = std::numeric_limits<float>::denorm_min();
  special[31] = 3.0e38f;
  special[32] = -3.0e38f;
  cases.push_back({"NaN, infinities, signed zero, extremes", 1.0f, special});
  cases.push_back({"infinite scale", -inf, r});
  cases.push_back({"NaN scale", nan, r});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(32) int8_t got[QK_K];
    int16_t sums[QK_K / 16];
    avx2::q8k_levels(c.x.data(), c.inv, got, sums);
    for (std::size_t i = 0; i < QK_K; ++i) {
      ASSERT_EQ(got[i], q8k_level(c.x[i], c.inv)) << "value " << c.x[i] << " at " << i;
    }
    for (std::size_t j = 0; j < QK_K / 16; ++j) {
      int sum = 0;
      for (std::size_t i = 16 * j; i < 16 * j + 16; ++i) sum += got[i];
      ASSERT_EQ(sums[j], sum) << "group " << j;
    }
  }
}

}  // namespace
}  // namespace tessra_core

namespace tessra_core {
namespace {

TEST(AvxQ8KLevels, PeakIsTheFirstLargestMagnitudeWithNaNIgnored) {
  REQUIRE_AVX2_FMA();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, float>> set;  // on a block of zeros
    float mag, value;
  };
  const std::vector<Case> cases = {
      {"all zero", {}, 0.0f, 0.0f},
      {"signed zeros and NaN only", {{3, -0.0f}, {9, nan}}, 0.0f, 0.0f},
      {"negative peak", {{5, 2.0f}, {200, -3.0f}}, 3.0f, -3.0f},
      {"first of equal magnitudes", {{7, -4.0f}, {8, 4.0f}, {255, -4.0f}}, 4.0f, -4.0f},
      {"NaN before the peak", {{0, nan}, {1, 1.5f}}, 1.5f, 1.5f},
      {"infinity", {{100, 1.0f}, {101, -inf}}, inf, -inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> x(QK_K, 0.0f);
    for (auto [i, v] : c.set) x[i] = v;
    float mag = -1.0f, value = -1.0f;
    avx2::magnitude_peak(x.data(), x.size(), mag, value);
    EXPECT_EQ(bits(mag), bits(c.mag));
    EXPECT_EQ(bits(value), bits(c.value));
  }
}

}  // namespace
}  // namespace tessra_core
