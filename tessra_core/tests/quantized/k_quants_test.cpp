// Block quantization through the GgmlType interface: round trips, dot products
// against the dequantized values, the multi-row forms, lengths, and the
// 32-value legacy formats' exact encodings. The super-block formats' own edge
// cases are in k_quants_superblock_test.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/quantized/k_quants.h"

namespace tessra_core {
namespace {

// Field offsets of the published layouts (sizes are asserted in the header).
static_assert(offsetof(BlockQ4_0, qs) == 2);
static_assert(offsetof(BlockQ4_1, m) == 2 && offsetof(BlockQ4_1, qs) == 4);
static_assert(offsetof(BlockQ5_0, qh) == 2 && offsetof(BlockQ5_0, qs) == 6);
static_assert(offsetof(BlockQ5_1, qh) == 4 && offsetof(BlockQ5_1, qs) == 8);
static_assert(offsetof(BlockQ8_0, qs) == 2);
static_assert(offsetof(BlockQ8_1, s) == 2 && offsetof(BlockQ8_1, qs) == 4);
static_assert(offsetof(BlockQ2K, qs) == 16 && offsetof(BlockQ2K, d) == 80 &&
              offsetof(BlockQ2K, dmin) == 82);
static_assert(offsetof(BlockQ3K, qs) == 32 && offsetof(BlockQ3K, scales) == 96 &&
              offsetof(BlockQ3K, d) == 108);
static_assert(offsetof(BlockQ4K, dmin) == 2 && offsetof(BlockQ4K, scales) == 4 &&
              offsetof(BlockQ4K, qs) == 16);
static_assert(offsetof(BlockQ5K, scales) == 4 && offsetof(BlockQ5K, qh) == 16 &&
              offsetof(BlockQ5K, qs) == 48);
static_assert(offsetof(BlockQ6K, qh) == 128 && offsetof(BlockQ6K, scales) == 192 &&
              offsetof(BlockQ6K, d) == 208);
static_assert(offsetof(BlockQ8K, qs) == 4 && offsetof(BlockQ8K, bsums) == 260);

// The interface's constants agree with the element-type table.
static_assert(GgmlType<BlockQ4_1>::DTYPE == GgmlDType::Q4_1 && GgmlType<BlockQ4_1>::BLOCK_SIZE == 32);
static_assert(std::is_same_v<GgmlType<BlockQ4_1>::DotPartner, BlockQ8_1>);
static_assert(std::is_same_v<GgmlType<BlockQ5_0>::DotPartner, BlockQ8_0>);
static_assert(std::is_same_v<GgmlType<BlockQ3K>::DotPartner, BlockQ8K>);
static_assert(GgmlType<BlockQ6K>::BLOCK_SIZE == 256 && GgmlType<bf16>::BLOCK_SIZE == 1);
static_assert(std::is_same_v<GgmlType<float>::DotPartner, float>);

uint16_t bits_of(f16 h) { return h.bits; }
uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }

std::vector<float> gaussian(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// ---------------------------------------------------------------------------
// GgmlDType table

TEST(GgmlDTypeTest, TableMatchesTheFileFormats) {
  struct Row {
    GgmlDType t;
    const char* name;
    uint32_t code;
    std::size_t block_size, block_bytes, alignment;
  };
  const Row rows[] = {
      {GgmlDType::F32, "F32", 0, 1, 4, 4},       {GgmlDType::F16, "F16", 1, 1, 2, 2},
      {GgmlDType::BF16, "BF16", 30, 1, 2, 2},    {GgmlDType::Q4_0, "Q4_0", 2, 32, 18, 2},
      {GgmlDType::Q4_1, "Q4_1", 3, 32, 20, 2},   {GgmlDType::Q5_0, "Q5_0", 6, 32, 22, 2},
      {GgmlDType::Q5_1, "Q5_1", 7, 32, 24, 2},   {GgmlDType::Q8_0, "Q8_0", 8, 32, 34, 2},
      {GgmlDType::Q8_1, "Q8_1", 9, 32, 36, 2},   {GgmlDType::Q2K, "Q2K", 10, 256, 84, 2},
      {GgmlDType::Q3K, "Q3K", 11, 256, 110, 2},  {GgmlDType::Q4K, "Q4K", 12, 256, 144, 2},
      {GgmlDType::Q5K, "Q5K", 13, 256, 176, 2},  {GgmlDType::Q6K, "Q6K", 14, 256, 210, 2},
      {GgmlDType::Q8K, "Q8K", 15, 256, 292, 4},
  };
  ASSERT_EQ(std::size(rows), kGgmlDTypeCount);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(to_string(r.t), r.name);
    EXPECT_EQ(ggml_type_code(r.t), r.code);
    EXPECT_EQ(block_size(r.t), r.block_size);
    EXPECT_EQ(block_bytes(r.t), r.block_bytes);
    EXPECT_EQ(block_alignment(r.t), r.alignment);
  }
}

// ---------------------------------------------------------------------------
// Properties every block format shares.

template <class T>
struct Facts;
// Relative RMS error bound of a round trip on Gaussian data (a regression
// guard a few per cent above what the encoders achieve), and the number of
// records a test row holds.
template <>
struct Facts<BlockQ4_0> {
  static constexpr double kRelRmse = 0.095;
  static constexpr std::size_t kBlocks = 64;
};
template <>
struct Facts<BlockQ4_1> {
  static constexpr double kRelRmse = 0.085;
  static constexpr std::size_t kBlocks = 64;
};
template <>
struct Facts<BlockQ5_0> {
  static constexpr double kRelRmse = 0.047;
  static constexpr std::size_t kBlocks = 64;
};
template <>
struct Facts<BlockQ5_1> {
  static constexpr double kRelRmse = 0.042;
  static constexpr std::size_t kBlocks = 64;
};
template <>
struct Facts<BlockQ8_0> {
  static constexpr double kRelRmse = 0.006;
  static constexpr std::size_t kBlocks = 64;
};
template <>
struct Facts<BlockQ8_1> {
  static constexpr double kRelRmse = 0.006;
  static constexpr std::size_t kBlocks = 64;
};
template <>
struct Facts<BlockQ2K> {
  static constexpr double kRelRmse = 0.32;
  static constexpr std::size_t kBlocks = 8;
};
template <>
struct Facts<BlockQ3K> {
  static constexpr double kRelRmse = 0.165;
  static constexpr std::size_t kBlocks = 8;
};
template <>
struct Facts<BlockQ4K> {
  static constexpr double kRelRmse = 0.08;
  static constexpr std::size_t kBlocks = 8;
};
template <>
struct Facts<BlockQ5K> {
  static constexpr double kRelRmse = 0.041;
  static constexpr std::size_t kBlocks = 8;
};
template <>
struct Facts<BlockQ6K> {
  static constexpr double kRelRmse = 0.02;
  static constexpr std::size_t kBlocks = 8;
};
template <>
struct Facts<BlockQ8K> {
  static constexpr double kRelRmse = 0.0075;
  static constexpr std::size_t kBlocks = 8;
};

template <class T>
class BlockFormatTest : public ::testing::Test {
 protected:
  using G = GgmlType<T>;
  using P = typename G::DotPartner;
  static constexpr std::size_t kValues = Facts<T>::kBlocks * G::BLOCK_SIZE;

  static std::vector<T> quantize(const std::vector<float>& x) {
    std::vector<T> q(x.size() / G::BLOCK_SIZE);
    G::from_float(x, q);
    return q;
  }
  static std::vector<P> quantize_partner(const std::vector<float>& x) {
    std::vector<P> q(x.size() / GgmlType<P>::BLOCK_SIZE);
    GgmlType<P>::from_float(x, q);
    return q;
  }
  template <class R>
  static std::vector<float> dequantize(const std::vector<R>& q) {
    std::vector<float> y(q.size() * GgmlType<R>::BLOCK_SIZE);
    GgmlType<R>::to_float(q, y);
    return y;
  }
};

using BlockTypes = ::testing::Types<BlockQ4_0, BlockQ4_1, BlockQ5_0, BlockQ5_1, BlockQ8_0, BlockQ8_1,
                                    BlockQ2K, BlockQ3K, BlockQ4K, BlockQ5K, BlockQ6K, BlockQ8K>;
TYPED_TEST_SUITE(BlockFormatTest, BlockTypes);

TYPED_TEST(BlockFormatTest, RoundTripStaysWithinTheFormatsErrorBound) {
  const auto x = gaussian(this->kValues, 7);
  const auto y = this->dequantize(this->quantize(x));
  double err2 = 0.0;
  double ref2 = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(std::isfinite(y[i])) << "value " << i;
    err2 += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
    ref2 += double(x[i]) * x[i];
  }
  EXPECT_LT(std::sqrt(err2 / ref2), Facts<TypeParam>::kRelRmse);
}

TYPED_TEST(BlockFormatTest, QuantizationIsDeterministicAndKeepsScaleInvariance) {
  // The same input gives the same bytes; input scaled by a power of two gives
  // the same levels with the scales scaled (every step is exact under it).
  const auto x = gaussian(this->kValues, 11);
  const auto a = this->quantize(x);
  const auto b = this->quantize(x);
  ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(TypeParam)), 0);
  std::vector<float> x4(x);
  for (float& v : x4) v *= 4.0f;
  const auto ya = this->dequantize(a);
  const auto y4 = this->dequantize(this->quantize(x4));
  for (std::size_t i = 0; i < ya.size(); ++i) ASSERT_EQ(y4[i], ya[i] * 4.0f) << "value " << i;
}

TYPED_TEST(BlockFormatTest, DotProductMatchesTheDequantizedValues) {
  using G = typename TestFixture::G;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto w = this->quantize(gaussian(this->kValues, 100 + seed));
    const auto a = this->quantize_partner(gaussian(this->kValues, 200 + seed, 3.0f));
    const auto wf = this->dequantize(w);
    const auto af = this->dequantize(a);
    double ref = 0.0;
    double mag = 0.0;
    for (std::size_t i = 0; i < wf.size(); ++i) {
      ref += double(wf[i]) * af[i];
      mag += std::fabs(double(wf[i]) * af[i]);
    }
    double tol = 1e-5 * mag + 1e-6;
    // Q4_1 and Q5_1 take the activation sum from the half-precision field s,
    // which rounds the sum of the dequantized values.
    if constexpr (std::is_same_v<typename TestFixture::P, BlockQ8_1> &&
                  !std::is_same_v<TypeParam, BlockQ8_1>) {
      for (std::size_t b = 0; b < w.size(); ++b) {
        tol += std::fabs(double(w[b].m.to_f32()) * a[b].s.to_f32()) * std::ldexp(1.0, -10);
      }
    }
    const float got = G::vec_dot_unopt(this->kValues, w, a);
    EXPECT_NEAR(got, ref, tol);
    EXPECT_NEAR(G::vec_dot(this->kValues, w, a), ref, tol);
  }
}

TYPED_TEST(BlockFormatTest, MultiRowFormsEqualSeparateDotsBitForBit) {
  using G = typename TestFixture::G;
  std::vector<std::vector<TypeParam>> rows;
  for (uint32_t r = 0; r < 4; ++r) rows.push_back(this->quantize(gaussian(this->kValues, 300 + r)));
  const auto a = this->quantize_partner(gaussian(this->kValues, 400));
  const std::size_t n = this->kValues;
  const auto two = G::vec_dot_2(n, rows[0], rows[1], a);
  EXPECT_EQ(bits_of(two[0]), bits_of(G::vec_dot(n, rows[0], a)));
  EXPECT_EQ(bits_of(two[1]), bits_of(G::vec_dot(n, rows[1], a)));
  const auto four = G::vec_dot_4(n, rows[0], rows[1], rows[2], rows[3], a);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(bits_of(four[r]), bits_of(G::vec_dot(n, rows[r], a))) << "row " << r;
  }
}

TYPED_TEST(BlockFormatTest, VecDotIsThePortableKernelWithoutAvx2AndFma) {
  using G = typename TestFixture::G;
  const auto w = this->quantize(gaussian(this->kValues, 500));
  const auto a = this->quantize_partner(gaussian(this->kValues, 501));
  const float unopt = G::vec_dot_unopt(this->kValues, w, a);
  const float fast = G::vec_dot(this->kValues, w, a);
  const CpuFeatures& f = cpu_features_cell();
  if (!(f.avx2 && f.fma)) {
    EXPECT_EQ(bits_of(fast), bits_of(unopt));
  } else {
    EXPECT_NEAR(fast, unopt, 1e-4 * std::fabs(unopt) + 1e-5);
  }
  // The same rows always give the same bits.
  EXPECT_EQ(bits_of(G::vec_dot(this->kValues, w, a)), bits_of(fast));
}

TYPED_TEST(BlockFormatTest, DotProductsUseTheCommonPrefixAndIgnoreN) {
  using G = typename TestFixture::G;
  using P = typename TestFixture::P;
  const std::size_t bs = G::BLOCK_SIZE;
  const auto w = this->quantize(gaussian(3 * bs, 600));
  const auto a = this->quantize_partner(gaussian(5 * bs, 601));
  const std::span<const P> a3(a.data(), 3);
  const float three = G::vec_dot_unopt(3 * bs, w, a3);
  EXPECT_EQ(bits_of(G::vec_dot_unopt(5 * bs, w, a)), bits_of(three));
  EXPECT_EQ(bits_of(G::vec_dot(1, w, a)), bits_of(G::vec_dot(3 * bs, w, a3)));
  EXPECT_EQ(bits_of(G::vec_dot_unopt(0, w, a3)), bits_of(three));

  const std::span<const TypeParam> none;
  EXPECT_EQ(bits_of(G::vec_dot_unopt(bs, none, a)), 0u);  // +0.0
  EXPECT_EQ(bits_of(G::vec_dot(bs, w, std::span<const P>())), 0u);
  const auto two = G::vec_dot_2(bs, none, none, a);
  EXPECT_EQ(bits_of(two[0]), 0u);
  EXPECT_EQ(bits_of(two[1]), 0u);
}

TYPED_TEST(BlockFormatTest, ImportanceWeightedQuantizationIsOfferedByTheKQuantWeightsOnly) {
  using G = typename TestFixture::G;
  const std::size_t bs = G::BLOCK_SIZE;
  const auto x = gaussian(bs, 700);
  std::vector<TypeParam> q(1);
  std::memset(q.data(), 0x5A, sizeof(TypeParam));
  const std::vector<float> imp(bs, 1.0f);
  const auto r = G::from_float_imatrix(x, q, imp, bs);
  constexpr GgmlDType t = G::DTYPE;
  if constexpr (t == GgmlDType::Q2K || t == GgmlDType::Q3K || t == GgmlDType::Q4K ||
                t == GgmlDType::Q5K || t == GgmlDType::Q6K) {
    ASSERT_TRUE(r.has_value());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              std::string("`from_float_imatrix` is unimplemented for ") + std::string(to_string(t)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(q.data());
    for (std::size_t i = 0; i < sizeof(TypeParam); ++i) ASSERT_EQ(bytes[i], 0x5A) << "byte " << i;
  }
}

// ---------------------------------------------------------------------------
// Legacy 32-value formats.

// The 5-bit level of value j of a Q5_0/Q5_1 record.
template <class B>
int q5_level(const B& b, int j) {
  uint32_t qh;
  std::memcpy(&qh, b.qh, 4);
  const int nib = j < 16 ? (b.qs[j] & 0x0F) : (b.qs[j - 16] >> 4);
  return nib | static_cast<int>(((qh >> j) & 1) << 4);
}
template <class B>
int q4_level(const B& b, int j) {
  return j < 16 ? (b.qs[j] & 0x0F) : (b.qs[j - 16] >> 4);
}

TEST(LegacyFormatsTest, AllZeroBlocks) {
  const std::vector<float> zeros(32, 0.0f);
  std::vector<float> out(32, 1.0f);

  BlockQ4_0 q4;
  GgmlType<BlockQ4_0>::from_float(zeros, {&q4, 1});
  EXPECT_EQ(bits_of(q4.d), 0x8000);  // +0 * -0.125
  for (uint8_t b : q4.qs) EXPECT_EQ(b, 0x88);
  GgmlType<BlockQ4_0>::to_float({&q4, 1}, out);
  for (float v : out) EXPECT_EQ(bits_of(v), 0x80000000u);

  BlockQ5_0 q5;
  GgmlType<BlockQ5_0>::from_float(zeros, {&q5, 1});
  EXPECT_EQ(bits_of(q5.d), 0x8000);
  for (uint8_t b : q5.qs) EXPECT_EQ(b, 0x00);
  for (uint8_t b : q5.qh) EXPECT_EQ(b, 0xFF);
  GgmlType<BlockQ5_0>::to_float({&q5, 1}, out);
  for (float v : out) EXPECT_EQ(bits_of(v), 0x80000000u);

  BlockQ8_0 q8;
  GgmlType<BlockQ8_0>::from_float(zeros, {&q8, 1});
  EXPECT_EQ(bits_of(q8.d), 0x0000);
  for (int8_t b : q8.qs) EXPECT_EQ(b, 0);

  BlockQ8_1 q81;
  GgmlType<BlockQ8_1>::from_float(zeros, {&q81, 1});
  EXPECT_EQ(bits_of(q81.d), 0x0000);
  EXPECT_EQ(bits_of(q81.s), 0x0000);
  for (int8_t b : q81.qs) EXPECT_EQ(b, 0);
}

TEST(LegacyFormatsTest, Q4_0LargestMagnitudeMapsToLevelZeroAndItsOppositeClamps) {
  std::vector<float> x(32, 0.0f);
  x[0] = 8.0f;
  x[1] = -8.0f;  // equal magnitude, later: does not win the scan
  BlockQ4_0 b;
  GgmlType<BlockQ4_0>::from_float(x, {&b, 1});
  EXPECT_EQ(bits_of(b.d), 0xBC00);  // -1
  EXPECT_EQ(q4_level(b, 0), 0);
  EXPECT_EQ(q4_level(b, 1), 15);  // u8(16.5) = 16, clamped
  for (int j = 2; j < 32; ++j) EXPECT_EQ(q4_level(b, j), 8) << j;
  std::vector<float> y(32);
  GgmlType<BlockQ4_0>::to_float({&b, 1}, y);
  EXPECT_EQ(y[0], 8.0f);
  EXPECT_EQ(y[1], -7.0f);
  EXPECT_EQ(y[2], 0.0f);
}

TEST(LegacyFormatsTest, Q4_1BlockOfEqualValuesDecodesToTheHalfPrecisionValue) {
  const std::vector<float> x(32, 1.1f);
  BlockQ4_1 b;
  GgmlType<BlockQ4_1>::from_float(x, {&b, 1});
  EXPECT_EQ(bits_of(b.d), 0x0000);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(q4_level(b, j), 0);
  std::vector<float> y(32);
  GgmlType<BlockQ4_1>::to_float({&b, 1}, y);
  for (float v : y) EXPECT_EQ(v, f16::from_f32(1.1f).to_f32());
}

TEST(LegacyFormatsTest, Q5_1MaximumMapsTo31AndMinimumTo0) {
  for (uint32_t seed = 0; seed < 8; ++seed) {
    const auto x = gaussian(32, 800 + seed);
    BlockQ5_1 b;
    GgmlType<BlockQ5_1>::from_float(x, {&b, 1});
    const auto mx = std::max_element(x.begin(), x.end()) - x.begin();
    const auto mn = std::min_element(x.begin(), x.end()) - x.begin();
    EXPECT_EQ(q5_level(b, static_cast<int>(mx)), 31) << seed;
    EXPECT_EQ(q5_level(b, static_cast<int>(mn)), 0) << seed;
  }
}

TEST(LegacyFormatsTest, Q5_0PacksTheFifthBitIntoTheWordQh) {
  // Largest magnitude -16 first: d = 1, id = 1, level = x + 16 (clamped to 31).
  std::vector<float> x(32);
  for (int j = 0; j < 32; ++j) x[j] = static_cast<float>(j - 16);
  BlockQ5_0 b;
  GgmlType<BlockQ5_0>::from_float(x, {&b, 1});
  EXPECT_EQ(bits_of(b.d), f16::from_f32(1.0f).bits);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(q5_level(b, j), j) << j;
  // Values 16..31 have the fifth bit: bits 16..31 of the little-endian word.
  EXPECT_EQ(b.qh[0], 0x00);
  EXPECT_EQ(b.qh[1], 0x00);
  EXPECT_EQ(b.qh[2], 0xFF);
  EXPECT_EQ(b.qh[3], 0xFF);
  std::vector<float> y(32);
  GgmlType<BlockQ5_0>::to_float({&b, 1}, y);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(y[j], x[j]) << j;
}

TEST(LegacyFormatsTest, Q8_0RoundsHalvesAwayFromZero) {
  std::vector<float> x(32, 0.0f);
  x[0] = 127.0f;  // d = 1, id = 1
  x[1] = 2.5f;
  x[2] = -2.5f;
  x[3] = 0.5f;
  x[4] = -126.5f;
  BlockQ8_0 b;
  GgmlType<BlockQ8_0>::from_float(x, {&b, 1});
  EXPECT_EQ(bits_of(b.d), f16::from_f32(1.0f).bits);
  EXPECT_EQ(b.qs[0], 127);
  EXPECT_EQ(b.qs[1], 3);
  EXPECT_EQ(b.qs[2], -3);
  EXPECT_EQ(b.qs[3], 1);
  EXPECT_EQ(b.qs[4], -127);
}

TEST(LegacyFormatsTest, Q8_1SumIsRoundedToHalfPrecisionBeforeScaling) {
  std::vector<float> x(32, 0.0f);
  for (int j = 0; j < 16; ++j) x[j] = 127.0f;
  x[16] = 17.0f;  // sum 16 * 127 + 17 = 2049, which rounds to 2048 in f16
  BlockQ8_1 b;
  GgmlType<BlockQ8_1>::from_float(x, {&b, 1});
  EXPECT_EQ(bits_of(b.d), f16::from_f32(1.0f).bits);
  EXPECT_EQ(b.s.to_f32(), 2048.0f);
}

TEST(LegacyFormatsTest, NanQuantizesToStoredZeroWithoutMovingTheScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto x = gaussian(32, 900);
  x[5] = 0.0f;  // within the range of the rest, so the scale sees the same values
  auto xn = x;
  xn[5] = nan;
  {
    BlockQ4_0 a, b;
    GgmlType<BlockQ4_0>::from_float(x, {&a, 1});
    GgmlType<BlockQ4_0>::from_float(xn, {&b, 1});
    EXPECT_EQ(bits_of(a.d), bits_of(b.d));
    EXPECT_EQ(q4_level(b, 5), 0);  // decodes to -8d
  }
  {
    BlockQ4_1 a, b;
    GgmlType<BlockQ4_1>::from_float(x, {&a, 1});
    GgmlType<BlockQ4_1>::from_float(xn, {&b, 1});
    EXPECT_EQ(bits_of(a.d), bits_of(b.d));
    EXPECT_EQ(bits_of(a.m), bits_of(b.m));
    EXPECT_EQ(q4_level(b, 5), 0);
  }
  {
    BlockQ5_0 a, b;
    GgmlType<BlockQ5_0>::from_float(x, {&a, 1});
    GgmlType<BlockQ5_0>::from_float(xn, {&b, 1});
    EXPECT_EQ(bits_of(a.d), bits_of(b.d));
    EXPECT_EQ(q5_level(b, 5), 0);  // decodes to -16d
  }
  {
    BlockQ5_1 a, b;
    GgmlType<BlockQ5_1>::from_float(x, {&a, 1});
    GgmlType<BlockQ5_1>::from_float(xn, {&b, 1});
    EXPECT_EQ(bits_of(a.d), bits_of(b.d));
    EXPECT_EQ(bits_of(a.m), bits_of(b.m));
    EXPECT_EQ(q5_level(b, 5), 0);
  }
  {
    BlockQ8_0 a, b;
    GgmlType<BlockQ8_0>::from_float(x, {&a, 1});
    GgmlType<BlockQ8_0>::from_float(xn, {&b, 1});
    EXPECT_EQ(bits_of(a.d), bits_of(b.d));
    EXPECT_EQ(b.qs[5], 0);
  }
}

TEST(LegacyFormatsTest, ToFloatWritesWholeBlocksOnly) {
  const auto x = gaussian(64, 901);
  std::vector<BlockQ4_0> q(2);
  GgmlType<BlockQ4_0>::from_float(x, q);
  std::vector<float> y(40, 42.0f);
  GgmlType<BlockQ4_0>::to_float(q, y);
  for (int i = 0; i < 32; ++i) EXPECT_NE(y[i], 42.0f) << i;
  for (int i = 32; i < 40; ++i) EXPECT_EQ(y[i], 42.0f) << i;
}

TEST(LegacyFormatsTest, RunsTooShortForTheRecordsAreRejectedBeforeWriting) {
  const auto x = gaussian(40, 902);
  std::vector<BlockQ8_0> q(2);
  std::memset(q.data(), 0x11, sizeof(BlockQ8_0) * 2);
  EXPECT_THROW(GgmlType<BlockQ8_0>::from_float(x, q), Panic);
  EXPECT_EQ(q[0].qs[0], 0x11);
  std::vector<float> y(96, 42.0f);
  EXPECT_THROW(GgmlType<BlockQ8_0>::to_float(q, y), Panic);  // 3 blocks of output, 2 records
  EXPECT_EQ(y[0], 42.0f);
  // Q8_1 decodes the common prefix instead.
  std::vector<BlockQ8_1> q1(2);
  GgmlType<BlockQ8_1>::from_float(gaussian(64, 903), q1);
  GgmlType<BlockQ8_1>::to_float(q1, y);
  EXPECT_NE(y[63], 42.0f);
  EXPECT_EQ(y[64], 42.0f);
}

TEST(LegacyFormatsTest, ExtraInputValuesAreIgnored) {
  auto x = gaussian(40, 904);
  std::vector<BlockQ4_0> a(1), b(1);
  GgmlType<BlockQ4_0>::from_float(x, a);
  GgmlType<BlockQ4_0>::from_float(std::span<const float>(x.data(), 32), b);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(BlockQ4_0)), 0);
}

// ---------------------------------------------------------------------------
// Plain element types.

TEST(PlainTypesTest, F16ConversionEdgeValues) {
  const float in[] = {65519.0f, 65520.0f, -65520.0f, std::bit_cast<float>(0x7F800001u), 1.0f};
  const uint16_t want[] = {0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0x3C00};
  f16 out[5];
  GgmlType<f16>::from_float(in, out);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].bits, want[i]) << i;
  float back[5];
  GgmlType<f16>::to_float(out, back);
  EXPECT_EQ(back[0], 65504.0f);
  EXPECT_TRUE(std::isinf(back[1]));
  EXPECT_TRUE(std::isnan(back[3]));
  EXPECT_EQ(back[4], 1.0f);
}

TEST(PlainTypesTest, Bf16ConversionEdgeValues) {
  const float in[] = {1.00390625f, 1.01171875f, std::bit_cast<float>(0x7F800001u)};
  const uint16_t want[] = {0x3F80, 0x3F82, 0x7FC0};
  bf16 out[3];
  GgmlType<bf16>::from_float(in, out);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].bits, want[i]) << i;
  const bf16 raw[] = {bf16::from_bits(0x7F81), bf16::from_bits(0xFF80)};
  float back[2];
  GgmlType<bf16>::to_float(raw, back);
  EXPECT_EQ(bits_of(back[0]), 0x7FC10000u);
  EXPECT_EQ(back[1], -std::numeric_limits<float>::infinity());
}

template <class T>
class PlainTypeTest : public ::testing::Test {};
using PlainTypes = ::testing::Types<float, f16, bf16>;
TYPED_TEST_SUITE(PlainTypeTest, PlainTypes);

TYPED_TEST(PlainTypeTest, DotProductIsTheSequentialSumOfRoundedProducts) {
  using G = GgmlType<TypeParam>;
  const auto xf = gaussian(45, 1000);
  const auto yf = gaussian(45, 1001);
  std::vector<TypeParam> x(45), y(45);
  G::from_float(xf, x);
  G::from_float(yf, y);
  std::vector<float> xb(45), yb(45);
  G::to_float(x, xb);
  G::to_float(y, yb);
  float s = 0.0f;
  for (std::size_t i = 0; i < 45; ++i) {
    const float p = xb[i] * yb[i];
    s = s + p;
  }
  // With AVX2 the f32 and bf16 vec_dot, and the f16 vec_dot_unopt, may take
  // the vector primitive, which sums in another order.
  const bool avx2 = cpu_features_cell().avx2;
  const bool unopt_portable = !(avx2 && std::is_same_v<TypeParam, f16>);
  if (unopt_portable) {
    EXPECT_EQ(bits_of(G::vec_dot_unopt(45, x, y)), bits_of(s));
  }
  if (!avx2) {
    EXPECT_EQ(bits_of(G::vec_dot(45, x, y)), bits_of(s));
  }
  EXPECT_NEAR(G::vec_dot_unopt(45, x, y), s, 1e-4f * std::fabs(s) + 1e-5f);
  EXPECT_NEAR(G::vec_dot(45, x, y), s, 1e-4f * std::fabs(s) + 1e-5f);
  // n counts elements and may be less than the slices.
  float s10 = 0.0f;
  for (std::size_t i = 0; i < 10; ++i) s10 = s10 + xb[i] * yb[i];
  if (unopt_portable) {
    EXPECT_EQ(bits_of(G::vec_dot_unopt(10, x, y)), bits_of(s10));
  }
  EXPECT_NEAR(G::vec_dot(10, x, y), s10, 1e-4f * std::fabs(s10) + 1e-5f);
  EXPECT_EQ(bits_of(G::vec_dot(0, x, y)), 0u);
  EXPECT_EQ(bits_of(G::vec_dot_unopt(0, x, y)), 0u);
}

TYPED_TEST(PlainTypeTest, MismatchedLengthsAreRejectedBeforeWriting) {
  using G = GgmlType<TypeParam>;
  const std::vector<float> xf(4, 1.0f);
  std::vector<TypeParam> x(3);
  EXPECT_THROW(G::from_float(xf, x), Panic);
  std::vector<float> y(4, 7.0f);
  EXPECT_THROW(G::to_float(x, y), Panic);
  EXPECT_EQ(y[0], 7.0f);
  std::vector<TypeParam> z(4);
  EXPECT_THROW((void)G::vec_dot(4, x, z), Panic);
  EXPECT_THROW((void)G::vec_dot_unopt(4, x, z), Panic);
}

TYPED_TEST(PlainTypeTest, MultiRowFormsEqualSeparateDots) {
  using G = GgmlType<TypeParam>;
  std::vector<std::vector<TypeParam>> rows(4, std::vector<TypeParam>(70));
  for (uint32_t r = 0; r < 4; ++r) G::from_float(gaussian(70, 1100 + r), rows[r]);
  std::vector<TypeParam> a(70);
  G::from_float(gaussian(70, 1200), a);
  const auto four = G::vec_dot_4(70, rows[0], rows[1], rows[2], rows[3], a);
  const auto two = G::vec_dot_2(70, rows[2], rows[3], a);
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(bits_of(four[r]), bits_of(G::vec_dot(70, rows[r], a)));
  EXPECT_EQ(bits_of(two[0]), bits_of(four[2]));
  EXPECT_EQ(bits_of(two[1]), bits_of(four[3]));
}

TEST(PlainTypesTest, ImportanceWeightedQuantizationIsUnimplemented) {
  const std::vector<float> x(4, 1.0f);
  std::vector<float> y(4, 0.0f);
  const auto r = GgmlType<float>::from_float_imatrix(x, y, x, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "`from_float_imatrix` is unimplemented for F32");
  EXPECT_EQ(y[0], 0.0f);
}

}  // namespace
}  // namespace tessra_core
