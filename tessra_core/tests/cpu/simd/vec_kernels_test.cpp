// The plain-float vector primitives: their fixed order of addition (crafted
// inputs whose result depends on it), the AVX2 builds against the portable
// builds bit for bit on random runs of every length class, the element rules
// of the half-precision additions, and the plain types' GgmlType dot products
// that use them. AVX2 builds (as the process chose them, vec_kernels()) are
// checked only where the processor has AVX2.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu/simd/vec_kernels.h"
#include "cpu/erf.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/k_quants.h"

namespace tessra_core {
namespace {

bool have_avx2() { return cpu_features().avx2; }

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

template <class T>
using DotFn = void (*)(const T*, const T*, float*, std::size_t);

template <class T>
struct Dot;
template <>
struct Dot<float> {
  static inline const DotFn<float> avx = vec_kernels().dot_f32;
  static constexpr DotFn<float> portable = portable::vec_dot_f32;
  static constexpr bool kHalfPairing = false;
  static float make(float v) { return v; }
  static float widen(float v) { return v; }
};
template <>
struct Dot<f16> {
  static inline const DotFn<f16> avx = vec_kernels().dot_f16;
  static constexpr DotFn<f16> portable = portable::vec_dot_f16;
  static constexpr bool kHalfPairing = true;
  static f16 make(float v) { return f16::from_f32(v); }
  static float widen(f16 v) { return v.to_f32(); }
};
template <>
struct Dot<bf16> {
  static inline const DotFn<bf16> avx = vec_kernels().dot_bf16;
  static constexpr DotFn<bf16> portable = portable::vec_dot_bf16;
  static constexpr bool kHalfPairing = true;
  static bf16 make(float v) { return bf16::from_f32(v); }
  static float widen(bf16 v) { return v.to_f32(); }
};

// The builds to check on this processor.
template <class T>
std::vector<std::pair<std::string, DotFn<T>>> dot_builds() {
  std::vector<std::pair<std::string, DotFn<T>>> v = {{"portable", Dot<T>::portable}};
  if (have_avx2()) v.push_back({"avx2", Dot<T>::avx});
  return v;
}

template <class T>
float call(DotFn<T> f, const std::vector<T>& a, const std::vector<T>& b) {
  float c = -1.0f;
  f(a.data(), b.data(), &c, a.size());
  return c;
}

TEST(VecKernelsTable, ChoiceFollowsTheProcessorFeatures) {
  const CpuFeatures f = cpu_features();
  const VecKernels& k = vec_kernels();
  EXPECT_EQ(&vec_kernels(), &k) << "chosen once";
  EXPECT_EQ(k.accelerated, f.avx2);
  EXPECT_EQ(k.dot_f32, f.avx2 ? avx2::vec_dot_f32 : portable::vec_dot_f32);
  EXPECT_EQ(k.add_bf16, f.avx2 ? avx2::vec_add_bf16 : portable::vec_add_bf16);
  // The f16 builds need F16C as well.
  const bool f16 = f.avx2 && f.f16c;
  EXPECT_EQ(k.dot_f16, f16 ? avx2::vec_dot_f16 : portable::vec_dot_f16);
  EXPECT_EQ(k.scalar_add_f16, f16 ? avx2::vec_scalar_add_f16 : portable::vec_scalar_add_f16);
  const VecKernels& p = portable_vec_kernels();
  EXPECT_FALSE(p.accelerated);
  EXPECT_EQ(p.dot_bf16, portable::vec_dot_bf16);
  EXPECT_EQ(p.add_f16, portable::vec_add_f16);
}

template <class T>
class VecKernelsDotTest : public ::testing::Test {};
using PlainTypes = ::testing::Types<float, f16, bf16>;
TYPED_TEST_SUITE(VecKernelsDotTest, PlainTypes);

// Products placed at chosen elements (the rest zero): 2^24 + 1 rounds back to
// 2^24 in f32, so each case's result tells which partial sums were formed.
struct OrderCase {
  const char* what;
  std::size_t k;
  std::vector<std::pair<std::size_t, float>> products;  // element, product in {1, +-2^24}
  float f32_result;
  float half_result;
};

const std::vector<OrderCase>& order_cases() {
  const float big = 16777216.0f;
  static const std::vector<OrderCase> cases = {
      {"accumulator pairing", 32, {{0, big}, {8, -big}, {16, 1}, {24, 1}}, 2.0f, 1.0f},
      {"accumulators before lanes", 32, {{0, big}, {8, 1}, {16, 1}, {24, -big}}, 1.0f, 1.0f},
      {"lane j with lane j + 4", 32, {{0, big}, {4, 1}, {1, -big}, {5, 1}}, 1.0f, 1.0f},
      {"(e0 + e1) + (e2 + e3)", 32, {{0, big}, {1, -big}, {2, 1}, {3, 1}}, 2.0f, 2.0f},
      {"tail after the chunks", 34, {{0, big}, {32, 1}, {33, -big}}, 0.0f, 0.0f},
      {"tail in index order", 35, {{32, 1}, {33, big}, {34, -big}}, 0.0f, 0.0f},
      {"below one chunk: sequential", 31, {{0, big}, {8, 1}, {16, 1}, {24, -big}}, 0.0f, 0.0f},
      {"several chunks per accumulator", 64, {{0, big}, {32, 1}, {8, 1}, {40, -big}}, 1.0f, 1.0f},
  };
  return cases;
}

TYPED_TEST(VecKernelsDotTest, FollowsTheFixedOrderOfAddition) {
  using T = TypeParam;
  for (const OrderCase& c : order_cases()) {
    std::vector<T> a(c.k, Dot<T>::make(0.0f));
    std::vector<T> b(c.k, Dot<T>::make(0.0f));
    for (const auto& [i, p] : c.products) {
      // 4096 * 4096 = 2^24, exact in every element type.
      const float f = std::fabs(p) == 1.0f ? 1.0f : 4096.0f;
      a[i] = Dot<T>::make(p < 0 ? -f : f);
      b[i] = Dot<T>::make(f);
    }
    const float expected = Dot<T>::kHalfPairing ? c.half_result : c.f32_result;
    for (const auto& [name, f] : dot_builds<T>()) {
      EXPECT_EQ(call(f, a, b), expected) << name << ": " << c.what;
    }
  }
}

TYPED_TEST(VecKernelsDotTest, SmallAndEdgeLengths) {
  using T = TypeParam;
  for (const auto& [name, f] : dot_builds<T>()) {
    const std::vector<T> none;
    EXPECT_EQ(bits(call(f, none, none)), 0u) << name << ": k = 0 gives +0.0";
    const std::vector<T> ones(40, Dot<T>::make(1.0f));
    EXPECT_EQ(call(f, ones, ones), 40.0f) << name;
    // k = 31: no chunk, the plain sequential loop bit for bit.
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    std::vector<T> a(31), b(31);
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = Dot<T>::make(g(rng));
      b[i] = Dot<T>::make(g(rng));
    }
    float seq = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) seq = seq + Dot<T>::widen(a[i]) * Dot<T>::widen(b[i]);
    EXPECT_EQ(bits(call(f, a, b)), bits(seq)) << name;
  }
}

TYPED_TEST(VecKernelsDotTest, NanAnywhereGivesNan) {
  using T = TypeParam;
  for (const std::size_t at : {0u, 13u, 40u}) {
    std::vector<T> a(41, Dot<T>::make(1.0f));
    const std::vector<T> b(41, Dot<T>::make(2.0f));
    a[at] = Dot<T>::make(std::numeric_limits<float>::quiet_NaN());
    for (const auto& [name, f] : dot_builds<T>()) EXPECT_TRUE(std::isnan(call(f, a, b))) << name << " at " << at;
  }
}

TYPED_TEST(VecKernelsDotTest, Avx2BuildMatchesPortableBitForBit) {
  using T = TypeParam;
  if (!have_avx2()) GTEST_SKIP() << "processor without AVX2";
  for (const std::size_t k : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 257u, 1000u, 4099u}) {
    for (uint32_t seed = 0; seed < 3; ++seed) {
      std::mt19937 rng(k * 10 + seed);
      std::normal_distribution<float> g(0.0f, 3.0f);
      std::vector<T> a(k), b(k);
      for (std::size_t i = 0; i < k; ++i) {
        a[i] = Dot<T>::make(g(rng));
        b[i] = Dot<T>::make(g(rng));
      }
      EXPECT_EQ(bits(call(Dot<T>::avx, a, b)), bits(call(Dot<T>::portable, a, b))) << "k " << k;
    }
  }
}

TYPED_TEST(VecKernelsDotTest, GgmlTypeDotProductsUseThePrimitive) {
  using T = TypeParam;
  if (!have_avx2()) GTEST_SKIP() << "processor without AVX2";
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<T> a(77), b(77);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = Dot<T>::make(g(rng));
    b[i] = Dot<T>::make(g(rng));
  }
  const float prim = call(Dot<T>::avx, a, b);
  EXPECT_EQ(bits(GgmlType<T>::vec_dot(a.size(), a, b)), bits(prim));
  float seq = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) seq = seq + Dot<T>::widen(a[i]) * Dot<T>::widen(b[i]);
  // f16 takes the primitive already in vec_dot_unopt; f32 and bf16 keep the plain loop there.
  const float unopt = GgmlType<T>::vec_dot_unopt(a.size(), a, b);
  EXPECT_EQ(bits(unopt), bits(std::is_same_v<T, f16> ? prim : seq));
}

// ---------------------------------------------------------------------------
// Additions.

template <class T>
struct Add;
template <>
struct Add<f16> {
  static inline const auto avx = vec_kernels().add_f16;
  static constexpr auto portable = portable::vec_add_f16;
  static inline const auto avx_scalar = vec_kernels().scalar_add_f16;
  static constexpr auto portable_scalar = portable::vec_scalar_add_f16;
  static f16 rule(f16 a, f16 b) { return f16::from_f32(a.to_f32() + b.to_f32()); }
};
template <>
struct Add<bf16> {
  static inline const auto avx = vec_kernels().add_bf16;
  static constexpr auto portable = portable::vec_add_bf16;
  static inline const auto avx_scalar = vec_kernels().scalar_add_bf16;
  static constexpr auto portable_scalar = portable::vec_scalar_add_bf16;
  static bf16 rule(bf16 a, bf16 b) { return bf16::from_f32(a.to_f32() + b.to_f32()); }
};

template <class T>
using AddFn = void (*)(const T*, const T*, T*, std::size_t);
template <class T>
using ScalarAddFn = void (*)(T, const T*, T*, std::size_t);

template <class T>
std::vector<std::pair<std::string, AddFn<T>>> add_builds() {
  std::vector<std::pair<std::string, AddFn<T>>> v = {{"portable", Add<T>::portable}};
  if (have_avx2()) v.push_back({"avx2", Add<T>::avx});
  return v;
}
template <class T>
std::vector<std::pair<std::string, ScalarAddFn<T>>> scalar_add_builds() {
  std::vector<std::pair<std::string, ScalarAddFn<T>>> v = {{"portable", Add<T>::portable_scalar}};
  if (have_avx2()) v.push_back({"avx2", Add<T>::avx_scalar});
  return v;
}

template <class T>
class VecKernelsAddTest : public ::testing::Test {};
using HalfTypes = ::testing::Types<f16, bf16>;
TYPED_TEST_SUITE(VecKernelsAddTest, HalfTypes);

template <class T>
bool is_nan(T v) {
  return std::isnan(v.to_f32());
}

// The element rule's bits, except that when both operands are NaNs which
// payload survives is not fixed (it is not in plain scalar code either): then
// any quiet NaN.
template <class T>
::testing::AssertionResult is_rule_sum(T got, T a, T b) {
  if (is_nan(a) && is_nan(b)) {
    const uint16_t quiet = std::is_same_v<T, f16> ? 0x7E00 : 0x7FC0;
    if ((got.bits & quiet) == quiet) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not a quiet NaN: " << std::hex << got.bits;
  }
  const T want = Add<T>::rule(a, b);
  if (got.bits == want.bits) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << a.bits << " + " << b.bits << " gave " << got.bits
                                       << ", the element rule " << want.bits;
}

// Random bit patterns cover infinities, NaNs (signalling ones too), subnormals
// and overflow; every output element must be the element rule's.
TYPED_TEST(VecKernelsAddTest, EveryElementIsThePlainHalfAddition) {
  using T = TypeParam;
  for (const std::size_t k : {1u, 31u, 32u, 33u, 64u, 95u, 1000u}) {
    std::mt19937 rng(static_cast<uint32_t>(k));
    std::uniform_int_distribution<int> u(0, 0xFFFF);
    std::vector<T> a(k), b(k);
    for (std::size_t i = 0; i < k; ++i) {
      a[i] = T::from_bits(static_cast<uint16_t>(u(rng)));
      b[i] = T::from_bits(static_cast<uint16_t>(u(rng)));
    }
    const T s = b[k / 2];
    for (const auto& [name, f] : add_builds<T>()) {
      std::vector<T> c(k);
      f(a.data(), b.data(), c.data(), k);
      for (std::size_t i = 0; i < k; ++i) ASSERT_TRUE(is_rule_sum(c[i], a[i], b[i])) << name << " k " << k << " i " << i;
      std::vector<T> in_place = a;
      f(in_place.data(), b.data(), in_place.data(), k);
      for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(in_place[i].bits, c[i].bits) << name << " in place";
    }
    for (const auto& [name, f] : scalar_add_builds<T>()) {
      std::vector<T> c(k);
      f(s, a.data(), c.data(), k);
      for (std::size_t i = 0; i < k; ++i) ASSERT_TRUE(is_rule_sum(c[i], a[i], s)) << name << " scalar, k " << k << " i " << i;
    }
  }
}

TYPED_TEST(VecKernelsAddTest, EmptyRunWritesNothing) {
  using T = TypeParam;
  const T sentinel = T::from_bits(0x1234);
  T c = sentinel;
  const T a = T::from_bits(0x3C00);
  for (const auto& [name, f] : add_builds<T>()) {
    f(&a, &a, &c, 0);
    EXPECT_EQ(c.bits, sentinel.bits) << name;
  }
  for (const auto& [name, f] : scalar_add_builds<T>()) {
    f(a, &a, &c, 0);
    EXPECT_EQ(c.bits, sentinel.bits) << name;
  }
}

struct AddCase {
  const char* what;
  uint16_t a, b, sum;
};

// Each pair is placed both in a chunk (element 0) and in the tail (element 32).
template <class T>
void expect_sums(const std::vector<AddCase>& cases) {
  for (const AddCase& c : cases) {
    std::vector<T> a(33, T::from_bits(0)), b(33, T::from_bits(0));
    a[0] = a[32] = T::from_bits(c.a);
    b[0] = b[32] = T::from_bits(c.b);
    for (const auto& [name, f] : add_builds<T>()) {
      std::vector<T> out(33);
      f(a.data(), b.data(), out.data(), 33);
      EXPECT_EQ(out[0].bits, c.sum) << name << ": " << c.what << " (chunk)";
      EXPECT_EQ(out[32].bits, c.sum) << name << ": " << c.what << " (tail)";
    }
  }
}

TEST(VecKernelsAddCases, F16RoundingOverflowAndNan) {
  expect_sums<f16>({
      {"65504 + 16 is halfway to overflow: infinity", 0x7BFF, 0x4C00, 0x7C00},
      {"65504 + 15 stays 65504", 0x7BFF, 0x4B80, 0x7BFF},
      {"signalling NaN arrives quiet", 0x7C01, 0x3C00, 0x7E01},
      {"infinity + -infinity is NaN", 0x7C00, 0xFC00, 0xFE00},
      {"smallest subnormals add exactly", 0x0001, 0x0001, 0x0002},
  });
}

TEST(VecKernelsAddCases, Bf16TiesToEvenAndNan) {
  expect_sums<bf16>({
      {"1 + 2^-8 is a tie, to 1.0", 0x3F80, 0x3B80, 0x3F80},
      {"1.0078125 + 2^-8 is a tie above odd, to 1.015625", 0x3F81, 0x3B80, 0x3F82},
      {"signalling NaN arrives quiet", 0x7F81, 0x3F80, 0x7FC1},
      {"largest finite doubled is infinity", 0x7F7F, 0x7F7F, 0x7F80},
  });
}

TEST(VecKernelsAddCases, F16ScalarMinusZeroLeavesFiniteElementsUnchanged) {
  std::vector<f16> a = {f16::from_bits(0x0000), f16::from_bits(0x8000), f16::from_bits(0x3C00),
                        f16::from_bits(0x0001), f16::from_bits(0xFBFF)};
  while (a.size() < 70) a.push_back(f16::from_f32(static_cast<float>(a.size()) * -0.37f));
  for (const auto& [name, f] : scalar_add_builds<f16>()) {
    std::vector<f16> c(a.size());
    f(f16::from_bits(0x8000), a.data(), c.data(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(c[i].bits, a[i].bits) << name << " i " << i;
  }
}

// ---------------------------------------------------------------------------

TEST(CpuErf, KnownValues) {
  EXPECT_EQ(bits(erf_f32(0.0f)), 0u);
  EXPECT_EQ(erf_f32(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_EQ(erf_f32(-std::numeric_limits<float>::infinity()), -1.0f);
  EXPECT_NEAR(erf_f32(0.5f), 0.5204998778f, 1e-7f);
  EXPECT_NEAR(erf_f32(-1.0f), -0.8427007929f, 1e-7f);
  EXPECT_TRUE(std::isnan(erf_f32(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace tessra_core
