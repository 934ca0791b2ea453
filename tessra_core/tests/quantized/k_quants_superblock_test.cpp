// The 256-value super-block formats: value order and scale packing of the
// published layouts (checked on hand-built records), the encoders' exact
// outcomes on degenerate input, lengths, and importance-weighted encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tessra_core/quantized/k_quants.h"

namespace tessra_core {
namespace {

std::vector<float> gaussian(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

template <class T>
T filled(uint8_t byte) {
  T t;
  std::memset(&t, byte, sizeof t);
  return t;
}

template <class T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
std::vector<float> decode(const T& record) {
  std::vector<float> y(256);
  GgmlType<T>::to_float({&record, 1}, y);
  return y;
}

const f16 kOne = f16::from_f32(1.0f);

// ---------------------------------------------------------------------------
// Lengths of the formats that process the common prefix (Q2K to Q5K).

template <class T>
class PrefixLengthTest : public ::testing::Test {};
using PrefixTypes = ::testing::Types<BlockQ2K, BlockQ3K, BlockQ4K, BlockQ5K>;
TYPED_TEST_SUITE(PrefixLengthTest, PrefixTypes);

TYPED_TEST(PrefixLengthTest, EncodersWriteOnlyWholeRunsOfValues) {
  using G = GgmlType<TypeParam>;
  const auto x = gaussian(300, 1);
  const std::vector<float> imp(256, 1.0f);
  std::vector<TypeParam> alone(1);
  G::from_float(std::span<const float>(x.data(), 256), alone);

  std::vector<TypeParam> q(2, filled<TypeParam>(0xAB));
  G::from_float(x, q);
  EXPECT_TRUE(same_bytes(q[0], alone[0]));
  EXPECT_TRUE(same_bytes(q[1], filled<TypeParam>(0xAB)));

  std::vector<TypeParam> qi(2, filled<TypeParam>(0xAB));
  ASSERT_TRUE(G::from_float_imatrix(x, qi, imp, 256).has_value());
  EXPECT_TRUE(same_bytes(qi[1], filled<TypeParam>(0xAB)));

  // No whole run: nothing is written, and n_per_row is not looked at.
  std::vector<TypeParam> none(1, filled<TypeParam>(0xCD));
  G::from_float(std::span<const float>(x.data(), 255), none);
  ASSERT_TRUE(G::from_float_imatrix(std::span<const float>(), none, std::span<const float>(), 0));
  EXPECT_TRUE(same_bytes(none[0], filled<TypeParam>(0xCD)));
}

TYPED_TEST(PrefixLengthTest, DecoderWritesOnlyWholeRecords) {
  using G = GgmlType<TypeParam>;
  std::vector<TypeParam> q(1);
  G::from_float(gaussian(256, 2), q);
  std::vector<float> y(300, 42.0f);
  G::to_float(q, y);
  for (std::size_t i = 256; i < 300; ++i) EXPECT_EQ(y[i], 42.0f) << i;
  std::vector<float> short_out(255, 42.0f);
  G::to_float(q, short_out);
  EXPECT_EQ(short_out[0], 42.0f);
}

// Q6K and Q8K write every given record and require the runs to be long enough.
TEST(SuperBlockLengthTest, Q6KAndQ8KRejectShortRunsBeforeWriting) {
  const auto x = gaussian(300, 3);
  std::vector<BlockQ6K> q6(2, filled<BlockQ6K>(0xAB));
  EXPECT_THROW(GgmlType<BlockQ6K>::from_float(x, q6), Panic);
  EXPECT_TRUE(same_bytes(q6[0], filled<BlockQ6K>(0xAB)));
  const std::vector<float> imp(256, 1.0f);
  EXPECT_THROW((void)GgmlType<BlockQ6K>::from_float_imatrix(x, q6, imp, 256), Panic);
  EXPECT_TRUE(same_bytes(q6[0], filled<BlockQ6K>(0xAB)));

  std::vector<BlockQ8K> q8(2, filled<BlockQ8K>(0xAB));
  EXPECT_THROW(GgmlType<BlockQ8K>::from_float(x, q8), Panic);
  EXPECT_TRUE(same_bytes(q8[0], filled<BlockQ8K>(0xAB)));

  std::vector<float> y(300, 42.0f);
  std::vector<BlockQ6K> one6(2);
  GgmlType<BlockQ6K>::from_float(gaussian(512, 4), one6);
  EXPECT_THROW(GgmlType<BlockQ6K>::to_float(one6, y), Panic);
  std::vector<BlockQ8K> one8(2);
  GgmlType<BlockQ8K>::from_float(gaussian(512, 5), one8);
  EXPECT_THROW(GgmlType<BlockQ8K>::to_float(one8, y), Panic);
  EXPECT_EQ(y[0], 42.0f);

  // Extra outputs are left untouched.
  GgmlType<BlockQ8K>::to_float(std::span<const BlockQ8K>(one8.data(), 1), y);
  EXPECT_NE(y[0], 42.0f);
  EXPECT_EQ(y[256], 42.0f);
}

// ---------------------------------------------------------------------------
// Importance-weighted encoding.

template <class T>
class ImatrixTest : public ::testing::Test {};
using ImatrixTypes = ::testing::Types<BlockQ2K, BlockQ3K, BlockQ4K, BlockQ5K, BlockQ6K>;
TYPED_TEST_SUITE(ImatrixTest, ImatrixTypes);

TYPED_TEST(ImatrixTest, EachRecordUsesTheWeightsOfItsColumns) {
  using G = GgmlType<TypeParam>;
  // A 2 x 512 tensor: records 0 and 2 are columns 0..255, records 1 and 3
  // columns 256..511.
  const auto x = gaussian(1024, 10);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.05f, 3.0f);
  std::vector<float> imp(512);
  for (float& w : imp) w = u(rng);
  std::vector<TypeParam> q(4);
  ASSERT_TRUE(G::from_float_imatrix(x, q, imp, 512).has_value());
  for (std::size_t b = 0; b < 4; ++b) {
    std::vector<TypeParam> one(1);
    ASSERT_TRUE(G::from_float_imatrix(std::span<const float>(x.data() + 256 * b, 256), one,
                                      std::span<const float>(imp.data() + 256 * (b % 2), 256), 256)
                    .has_value());
    EXPECT_TRUE(same_bytes(q[b], one[0])) << "record " << b;
  }
  // The weights do matter: the other half's weights give other bytes.
  std::vector<TypeParam> swapped(1);
  ASSERT_TRUE(G::from_float_imatrix(std::span<const float>(x.data() + 256, 256), swapped,
                                    std::span<const float>(imp.data(), 256), 256)
                  .has_value());
  EXPECT_FALSE(same_bytes(q[1], swapped[0]));
}

TYPED_TEST(ImatrixTest, UniformWeightsEncodeAboutAsWellAsThePlainEncoder) {
  using G = GgmlType<TypeParam>;
  const auto x = gaussian(2048, 12);
  const std::vector<float> imp(256, 1.0f);
  std::vector<TypeParam> plain(8), weighted(8);
  G::from_float(x, plain);
  ASSERT_TRUE(G::from_float_imatrix(x, weighted, imp, 256).has_value());
  auto rel_err = [&](const std::vector<TypeParam>& q) {
    std::vector<float> y(2048);
    G::to_float(q, y);
    double e = 0.0, r = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      e += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
      r += double(x[i]) * x[i];
    }
    return std::sqrt(e / r);
  };
  EXPECT_LT(rel_err(weighted), 1.1 * rel_err(plain));
}

TYPED_TEST(ImatrixTest, BrokenPreconditionsStopBeforeReadingOutsideTheWeights) {
  using G = GgmlType<TypeParam>;
  const auto x = gaussian(512, 13);
  std::vector<TypeParam> q(2, filled<TypeParam>(0xAB));
  const std::vector<float> imp(512, 1.0f);
  EXPECT_THROW((void)G::from_float_imatrix(x, q, imp, 128), Panic);  // row shorter than a record
  EXPECT_THROW((void)G::from_float_imatrix(x, q, std::span<const float>(imp.data(), 300), 512),
               Panic);  // fewer weights than the row
  EXPECT_TRUE(same_bytes(q[0], filled<TypeParam>(0xAB)));
}

// ---------------------------------------------------------------------------
// Q2K

TEST(Q2KTest, ValueOrderOfTheTwoBitLevels) {
  BlockQ2K b = filled<BlockQ2K>(0);
  b.d = kOne;
  b.dmin = kOne;
  for (uint8_t& s : b.scales) s = 0x01;  // scale level 1, minimum level 0
  b.qs[0] = 3 << 2;    // value 32
  b.qs[16] = 2;        // value 16: first value of sub-block 1
  b.qs[32] = 1;        // value 128
  b.qs[63] = 3 << 6;   // value 255
  b.scales[15] = 0x02;
  const auto y = decode(b);
  for (int i = 0; i < 256; ++i) {
    float want = 0.0f;
    if (i == 32) want = 3.0f;
    if (i == 16) want = 2.0f;
    if (i == 128) want = 1.0f;
    if (i == 255) want = 6.0f;
    EXPECT_EQ(y[i], want) << "value " << i;
  }
}

TEST(Q2KTest, ScaleByteHoldsScaleLowAndMinimumHigh) {
  BlockQ2K b = filled<BlockQ2K>(0);
  b.d = kOne;
  b.dmin = f16::from_f32(0.5f);
  b.scales[0] = 0x2F;  // scale 15, minimum 2
  b.qs[1] = 1;         // value 1 has level 1
  const auto y = decode(b);
  EXPECT_EQ(y[0], -1.0f);
  EXPECT_EQ(y[1], 14.0f);
  EXPECT_EQ(y[16], 0.0f);
}

TEST(Q2KTest, EqualValuesEncodeToZeroLevels) {
  const std::vector<float> same(256, 5.0f);
  BlockQ2K b;
  GgmlType<BlockQ2K>::from_float(same, {&b, 1});
  EXPECT_EQ(b.d.bits, 0x0000);
  EXPECT_EQ(b.dmin.bits, 0x0000);
  for (uint8_t s : b.scales) EXPECT_EQ(s, 0);
  for (uint8_t q : b.qs) EXPECT_EQ(q, 0);

  auto x = gaussian(256, 20);
  for (int i = 16; i < 32; ++i) x[i] = 5.0f;  // sub-block 1
  GgmlType<BlockQ2K>::from_float(x, {&b, 1});
  EXPECT_EQ(b.scales[1], 0);
  const auto y = decode(b);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(y[i], 0.0f) << i;
}

TEST(Q2KTest, SubBlockWithZeroScaleLevelKeepsLevelsZeroAndDecodesToItsMinimum) {
  auto x = gaussian(256, 21, 3.0f);
  for (int i = 0; i < 16; ++i) x[i] = -2.0f + 1e-5f * static_cast<float>(i);
  BlockQ2K b;
  GgmlType<BlockQ2K>::from_float(x, {&b, 1});
  EXPECT_EQ(b.scales[0] & 0x0F, 0);
  const int m = b.scales[0] >> 4;
  EXPECT_GT(m, 0);
  for (int l = 0; l < 16; ++l) EXPECT_EQ((b.qs[l] & 3), 0) << l;  // values 0..15: bits 0-1 of bytes 0..15
  const auto y = decode(b);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(y[i], -(b.dmin.to_f32() * static_cast<float>(m))) << i;
}

TEST(Q2KTest, DotProductSubtractsTheMinimumThroughGroupSums) {
  // One record pair built by hand: sub-block j has scale level 1 and minimum
  // level 1, every weight level is 2, every activation is 3 with d = 1.
  BlockQ2K w = filled<BlockQ2K>(0);
  w.d = kOne;
  w.dmin = f16::from_f32(0.5f);
  for (uint8_t& s : w.scales) s = 0x11;
  for (uint8_t& q : w.qs) q = 0xAA;
  BlockQ8K a = filled<BlockQ8K>(0);
  a.d = 1.0f;
  for (int8_t& v : a.qs) v = 3;
  for (int16_t& s : a.bsums) s = 48;
  // Each value decodes to 2 - 0.5 = 1.5; 256 * 1.5 * 3 = 1152.
  EXPECT_EQ(GgmlType<BlockQ2K>::vec_dot_unopt(256, {&w, 1}, {&a, 1}), 1152.0f);
}

// ---------------------------------------------------------------------------
// Q3K

TEST(Q3KTest, ValueOrderAndLevelDecoding) {
  BlockQ3K b = filled<BlockQ3K>(0);
  b.d = kOne;
  // Every scale level 33 (signed scale +1): low nibbles 1, high bits 2.
  for (int k = 0; k < 8; ++k) b.scales[k] = 0x11;
  for (int k = 8; k < 12; ++k) b.scales[k] = 0xAA;
  b.hmask[5] = 1 << 1;  // value 37: high bit set
  b.qs[5] = 3 << 2;     // value 37: low bits 3
  b.hmask[8] = 1 << 6;  // value 200: high bit set ...
  b.qs[40] = 2 << 4;    // ... low bits 2 in bits 4-5 of qs byte 40
  b.qs[0] = 3;          // value 0: low bits 3, high bit clear -> -1
  const auto y = decode(b);
  EXPECT_EQ(y[37], 3.0f);
  EXPECT_EQ(y[200], 2.0f);
  EXPECT_EQ(y[72], -4.0f);  // the low bits of qs byte 8 (bits 4-5) belong to value 72
  EXPECT_EQ(y[0], -1.0f);
  EXPECT_EQ(y[5], -4.0f);  // bit 0 of hmask byte 5 clear, low bits 0
  EXPECT_EQ(y[255], -4.0f);
}

TEST(Q3KTest, ScaleLevelPacking) {
  BlockQ3K b = filled<BlockQ3K>(0);
  b.d = kOne;
  // Level 32 (a zero scale) everywhere but sub-block 15, which has 63.
  for (int k = 8; k < 12; ++k) b.scales[k] = 0xAA;
  b.scales[7] = 0xF0;   // bits 0-3 of s15 in the high nibble of byte 7
  b.scales[11] = 0xEA;  // bits 4-5 of s15 in bits 6-7 of byte 11
  for (uint8_t& h : b.hmask) h = 0xFF;
  for (uint8_t& q : b.qs) q = 0xFF;  // every level 3
  const auto y = decode(b);
  for (int i = 0; i < 240; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (int i = 240; i < 256; ++i) EXPECT_EQ(y[i], 93.0f) << i;  // 31 * 3
}

TEST(Q3KTest, ZerosEncodeToAnAllZeroRecord) {
  const std::vector<float> zeros(256, 0.0f);
  BlockQ3K b = filled<BlockQ3K>(0x77);
  GgmlType<BlockQ3K>::from_float(zeros, {&b, 1});
  EXPECT_TRUE(same_bytes(b, filled<BlockQ3K>(0)));
  for (float v : decode(b)) EXPECT_EQ(v, 0.0f);
}

TEST(Q3KTest, SubBlockOfZerosIsStoredAtLevelMinusFourAndDecodesToZero) {
  auto x = gaussian(256, 30);
  for (int i = 32; i < 48; ++i) x[i] = 0.0f;  // sub-block 2 = values 32..47
  BlockQ3K b;
  GgmlType<BlockQ3K>::from_float(x, {&b, 1});
  for (int i = 32; i < 48; ++i) {
    EXPECT_EQ((b.hmask[i % 32] >> (i / 32)) & 1, 0) << i;
    EXPECT_EQ((b.qs[i % 32] >> 2) & 3, 0) << i;
  }
  const auto y = decode(b);
  for (int i = 32; i < 48; ++i) EXPECT_EQ(y[i], 0.0f) << i;
  const std::vector<float> imp(256, 1.0f);
  ASSERT_TRUE(GgmlType<BlockQ3K>::from_float_imatrix(x, {&b, 1}, imp, 256).has_value());
  const auto yi = decode(b);
  for (int i = 32; i < 48; ++i) EXPECT_EQ(yi[i], 0.0f) << i;
}

TEST(Q3KTest, LargestScaleGetsLevelZeroAndItsOppositeLevel63) {
  // Sub-block 0 and sub-block 1 are exact opposites and dominate the record.
  auto x = gaussian(256, 31, 0.1f);
  const auto big = gaussian(16, 32, 4.0f);
  for (int i = 0; i < 16; ++i) {
    x[i] = big[i];
    x[16 + i] = -big[i];
  }
  BlockQ3K b;
  GgmlType<BlockQ3K>::from_float(x, {&b, 1});
  auto level = [&](int j) {
    const int low = j < 8 ? (b.scales[j] & 15) : (b.scales[j - 8] >> 4);
    const int high = (b.scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | (high << 4);
  };
  // Which of the two searches gives the larger magnitude is up to the search;
  // that one lands on level 0 (scale -32), the other on 63 (32 clamped to 31).
  EXPECT_EQ(std::min(level(0), level(1)), 0);
  EXPECT_EQ(std::max(level(0), level(1)), 63);
}

// ---------------------------------------------------------------------------
// Q4K and Q5K

TEST(Q4KTest, SixBitScaleAndMinimumPacking) {
  BlockQ4K b = filled<BlockQ4K>(0);
  b.d = kOne;
  b.dmin = kOne;
  // Sub-block 4: scale 53 (0b110101), minimum 46 (0b101110).
  b.scales[0] = 3 << 6;
  b.scales[4] = 2 << 6;
  b.scales[8] = 0xE5;
  // Sub-block 0: scale 2, minimum 1 (bits 0-5 of bytes 0 and 4).
  b.scales[0] |= 2;
  b.scales[4] |= 1;
  b.qs[64] = 0x01;  // value 128 (sub-block 4, low nibble of byte 64) = level 1
  b.qs[0] = 0x30;   // value 32 = high nibble of byte 0 = level 3 (sub-block 1: scale 0)
  b.qs[1] = 0x05;   // value 1 = level 5
  const auto y = decode(b);
  EXPECT_EQ(y[128], 53.0f - 46.0f);
  EXPECT_EQ(y[129], -46.0f);
  EXPECT_EQ(y[1], 10.0f - 1.0f);
  EXPECT_EQ(y[0], -1.0f);
  EXPECT_EQ(y[32], 0.0f);
}

TEST(Q5KTest, FifthBitOfTheLevels) {
  BlockQ5K b = filled<BlockQ5K>(0);
  b.d = kOne;
  b.dmin = kOne;
  for (int k = 0; k < 4; ++k) b.scales[k] = 1;  // scale 1, minimum 0 for sub-blocks 0..3
  b.qh[0] = 1 << 0;  // value 0: level 16 = nibble 0 with the bit set
  b.qs[0] = 0xF0;    // value 32: nibble 15, bit 1 clear -> 15
  b.qs[32] = 0x0F;   // value 64: nibble 15 ...
  b.qh[0] |= 1 << 2; // ... with bit 2 set -> 31
  const auto y = decode(b);
  EXPECT_EQ(y[0], 16.0f);
  EXPECT_EQ(y[32], 15.0f);
  EXPECT_EQ(y[64], 31.0f);
  EXPECT_EQ(y[1], 0.0f);
}

template <class T>
class Q4Q5KTest : public ::testing::Test {};
using Q4Q5Types = ::testing::Types<BlockQ4K, BlockQ5K>;
TYPED_TEST_SUITE(Q4Q5KTest, Q4Q5Types);

TYPED_TEST(Q4Q5KTest, EqualValuesEncodeToZeroLevels) {
  const std::vector<float> same(256, 5.0f);
  TypeParam b;
  GgmlType<TypeParam>::from_float(same, {&b, 1});
  EXPECT_EQ(b.d.bits, 0x0000);
  EXPECT_EQ(b.dmin.bits, 0x0000);
  for (uint8_t s : b.scales) EXPECT_EQ(s, 0);
  for (uint8_t q : b.qs) EXPECT_EQ(q, 0);
  for (float v : decode(b)) EXPECT_EQ(v, 0.0f);

  auto x = gaussian(256, 40);
  for (int i = 64; i < 96; ++i) x[i] = 5.0f;  // sub-block 2
  GgmlType<TypeParam>::from_float(x, {&b, 1});
  const auto y = decode(b);
  for (int i = 64; i < 96; ++i) EXPECT_EQ(y[i], 0.0f) << i;
}

// ---------------------------------------------------------------------------
// Q6K

TEST(Q6KTest, ValueOrderOfTheSixBitLevels) {
  BlockQ6K b = filled<BlockQ6K>(0);
  b.d = kOne;
  for (int8_t& s : b.scales) s = 1;
  b.ql[0] = 0x50;   // value 64: high nibble of ql byte 0 ...
  b.qh[0] = 0x10;   // ... with bits 4-5 of qh byte 0
  b.ql[32] = 0x07;  // value 32: low nibble of ql byte 32 ...
  b.qh[0] |= 0x08;  // ... with bits 2-3 of qh byte 0
  b.ql[64] = 0x0F;  // value 128: low nibble of ql byte 64 ...
  b.qh[32] = 0x03;  // ... with bits 0-1 of qh byte 32
  b.scales[15] = -2;
  const auto y = decode(b);
  EXPECT_EQ(y[64], -11.0f);  // 5 + 16 - 32
  EXPECT_EQ(y[32], 7.0f);    // 7 + 32 - 32
  EXPECT_EQ(y[128], 31.0f);  // 15 + 48 - 32
  EXPECT_EQ(y[0], -32.0f);
  EXPECT_EQ(y[255], 64.0f);  // -32 * -2
}

TEST(Q6KTest, ZerosEncodeToZeroBytesAndANegativeZeroScale) {
  const std::vector<float> zeros(256, 0.0f);
  BlockQ6K b = filled<BlockQ6K>(0x77);
  GgmlType<BlockQ6K>::from_float(zeros, {&b, 1});
  const auto* bytes = reinterpret_cast<const uint8_t*>(&b);
  for (int i = 0; i < 208; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(b.d.bits, 0x8000);
  for (float v : decode(b)) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);  // +0.0
}

TEST(Q6KTest, LargestGroupScaleLandsOnMinus128AndItsOppositeOn127) {
  auto x = gaussian(256, 50, 0.1f);
  const auto big = gaussian(16, 51, 4.0f);
  for (int i = 0; i < 16; ++i) {
    x[48 + i] = big[i];   // group 3
    x[80 + i] = -big[i];  // group 5
  }
  BlockQ6K b;
  GgmlType<BlockQ6K>::from_float(x, {&b, 1});
  // The group whose search scale has the larger magnitude gets -128, the
  // other 127 (128 clamped).
  EXPECT_EQ(std::min(b.scales[3], b.scales[5]), -128);
  EXPECT_EQ(std::max(b.scales[3], b.scales[5]), 127);
  for (uint32_t seed = 0; seed < 4; ++seed) {
    GgmlType<BlockQ6K>::from_float(gaussian(256, 60 + seed), {&b, 1});
    EXPECT_NE(std::find(std::begin(b.scales), std::end(b.scales), int8_t{-128}), std::end(b.scales));
  }
}

// ---------------------------------------------------------------------------
// Q8K

TEST(Q8KTest, SingleNonZeroValue) {
  std::vector<float> x(256, 0.0f);
  x[0] = 2.0f;
  BlockQ8K b = filled<BlockQ8K>(0x5A);
  GgmlType<BlockQ8K>::from_float(x, {&b, 1});
  EXPECT_EQ(std::bit_cast<uint32_t>(b.d), std::bit_cast<uint32_t>(1.0f / -63.5f));
  EXPECT_EQ(b.qs[0], -127);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(b.qs[i], 0) << i;
  EXPECT_EQ(b.bsums[0], -127);
  for (int j = 1; j < 16; ++j) EXPECT_EQ(b.bsums[j], 0) << j;
}

TEST(Q8KTest, ZerosKeepTheOldGroupSums) {
  const std::vector<float> zeros(256, 0.0f);
  BlockQ8K b = filled<BlockQ8K>(0x5A);
  GgmlType<BlockQ8K>::from_float(zeros, {&b, 1});
  EXPECT_EQ(b.d, 0.0f);
  for (int8_t q : b.qs) EXPECT_EQ(q, 0);
  for (int16_t s : b.bsums) EXPECT_EQ(static_cast<uint16_t>(s), 0x5A5A);
}

TEST(Q8KTest, NanValueQuantizesToZeroAndIsIgnoredByTheScale) {
  auto x = gaussian(256, 70);
  x[9] = 0.0f;
  auto xn = x;
  xn[9] = std::numeric_limits<float>::quiet_NaN();
  BlockQ8K a, b;
  GgmlType<BlockQ8K>::from_float(x, {&a, 1});
  GgmlType<BlockQ8K>::from_float(xn, {&b, 1});
  EXPECT_TRUE(same_bytes(a, b));
}

TEST(Q8KTest, GroupSumsAndLevelRange) {
  const auto x = gaussian(512, 71);
  std::vector<BlockQ8K> q(2);
  GgmlType<BlockQ8K>::from_float(x, q);
  for (const BlockQ8K& b : q) {
    for (int j = 0; j < 16; ++j) {
      int sum = 0;
      for (int i = 16 * j; i < 16 * j + 16; ++i) {
        ASSERT_GE(b.qs[i], -127);
        sum += b.qs[i];
      }
      EXPECT_EQ(b.bsums[j], sum) << j;
    }
  }
}

TEST(Q8KTest, ExtremeLevelsMultiplyExactly) {
  BlockQ8K a = filled<BlockQ8K>(0);
  a.d = 0.5f;
  for (int8_t& q : a.qs) q = -128;
  BlockQ8K b = a;
  b.d = 2.0f;
  EXPECT_EQ(GgmlType<BlockQ8K>::vec_dot_unopt(256, {&a, 1}, {&b, 1}), 256.0f * 16384.0f);
}

}  // namespace
}  // namespace tessra_core
