// The binary arithmetic kernels: element rules of add/sub/mul/div for every
// element type against a scalar reference, the four block cases of the
// serial walk, the pooled road against the serial one, and integer division
// faults.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "cpu/op.h"

#include "test_util.h"

namespace tessra_core {
namespace {

template <class T>
bool is_nan_value(T v) {
  if constexpr (std::is_same_v<T, bf16>) return (v.bits & 0x7FFF) > 0x7F80;
  else if constexpr (std::is_same_v<T, f16>) return (v.bits & 0x7FFF) > 0x7C00;
  else if constexpr (std::is_same_v<T, f8e4m3>) return (v.bits & 0x7F) == 0x7F;
  else if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
  else return false;
}

template <class T>
bool quiet(T v) {
  if constexpr (std::is_same_v<T, bf16>) return (v.bits & 0x0040) != 0;
  else if constexpr (std::is_same_v<T, f16>) return (v.bits & 0x0200) != 0;
  else return true;
}

// Bit equality, any NaN matching any NaN (the payload of two NaNs meeting is
// not fixed); a NaN result of a 16-bit type must be quiet.
template <class T>
::testing::AssertionResult same_value(T got, T want) {
  if (is_nan_value(want)) {
    if (is_nan_value(got) && quiet(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected a quiet NaN";
  }
  if (std::memcmp(&got, &want, sizeof(T)) == 0) return ::testing::AssertionSuccess();
  if constexpr (std::is_floating_point_v<T>) {
    return ::testing::AssertionFailure() << "got " << got << " want " << want;
  } else if constexpr (std::is_integral_v<T>) {
    return ::testing::AssertionFailure() << "got " << +got << " want " << +want;
  } else {
    return ::testing::AssertionFailure() << "got bits " << +got.bits << " want " << +want.bits;
  }
}

// The four block cases (and both strides 0), each over the pairs (a[i], b[i])
// repeated K times along an inner dimension. Every output element must be
// ref(a[i], b[i]).
constexpr std::size_t K = 3;

template <class Op, class T, class Ref>
void check_every_block_case(const std::vector<T>& a, const std::vector<T>& b, Ref ref,
                            const std::string& what) {
  const std::size_t n = a.size();
  std::vector<T> a_rows(n * K), b_rows(n * K), a_cols(n * K);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < K; ++k) {
      a_rows[i * K + k] = a[i];
      b_rows[i * K + k] = b[i];
      a_cols[k * n + i] = a[i];  // the transpose of a [K, n] tensor
    }
  }
  const Shape shape({n, K});
  const Layout contig = Layout::contiguous(shape);
  const Layout repeated(shape, {1, 0}, 0);
  const Layout transposed(shape, {1, n}, 0);
  struct Case {
    const char* name;
    const std::vector<T>& lhs;
    Layout lhs_l;
    const std::vector<T>& rhs;
    Layout rhs_l;
  };
  const std::vector<Case> cases = {
      {"strides (1, 1)", a_rows, contig, b_rows, contig},
      {"strides (1, 0)", a_rows, contig, b, repeated},
      {"strides (0, 1)", a, repeated, b_rows, contig},
      {"strides (n, 1)", a_cols, transposed, b_rows, contig},
      {"strides (0, 0)", a, repeated, b, repeated},
  };
  for (const Case& c : cases) {
    auto out = ok(storage_of(c.lhs).template binary_impl<Op>(storage_of(c.rhs), c.lhs_l, c.rhs_l));
    const std::vector<T> got = values_of<T>(out);
    ASSERT_EQ(got.size(), n * K);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < K; ++k) {
        EXPECT_TRUE(same_value(got[i * K + k], ref(a[i], b[i])))
            << what << " " << c.name << " pair " << i;
      }
    }
  }
}

// Every (x, y) pair of the value list, both orders.
template <class T>
void all_pairs(const std::vector<T>& vals, std::vector<T>& a, std::vector<T>& b) {
  for (T x : vals) {
    for (T y : vals) {
      a.push_back(x);
      b.push_back(y);
    }
  }
}

template <class F>
std::vector<F> float_specials() {
  constexpr F inf = std::numeric_limits<F>::infinity();
  return {F(0),  -F(0), F(1), F(-1), F(2.5), F(-0.125), F(1e30), F(-3e-39),
          inf,   -inf,  std::numeric_limits<F>::quiet_NaN(), std::numeric_limits<F>::max(),
          std::numeric_limits<F>::denorm_min()};
}

template <class F>
void check_ieee_type(const char* name) {
  std::vector<F> a, b;
  all_pairs(float_specials<F>(), a, b);
  check_every_block_case<Add>(a, b, [](F x, F y) { return x + y; }, std::string(name) + " add");
  check_every_block_case<Sub>(a, b, [](F x, F y) { return x - y; }, std::string(name) + " sub");
  check_every_block_case<Mul>(a, b, [](F x, F y) { return x * y; }, std::string(name) + " mul");
  check_every_block_case<Div>(a, b, [](F x, F y) { return x / y; }, std::string(name) + " div");
}

TEST(CpuBinaryRules, F32AndF64AreOneIeeeOperationPerElementOnEveryBlockCase) {
  check_ieee_type<float>("f32");
  check_ieee_type<double>("f64");
}

template <class H>
std::vector<H> half_specials() {
  std::vector<H> v;
  for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 0.00390625f, 1.0078125f, 65504.0f, 16.0f, 8.0f,
                  3.0e-5f, -7.5f, INFINITY, -INFINITY, NAN}) {
    v.push_back(H::from_f32(x));
  }
  v.push_back(H::from_bits(std::is_same_v<H, bf16> ? 0x7F7F : 0x7BFF));  // largest finite
  v.push_back(H::from_bits(0x0001));                                      // smallest subnormal
  v.push_back(H::from_bits(std::is_same_v<H, bf16> ? 0xFF81 : 0xFC01));  // signalling NaN
  return v;
}

template <class H>
void check_half_type(const char* name) {
  std::vector<H> a, b;
  all_pairs(half_specials<H>(), a, b);
  const auto via = [](auto op) {
    return [op](H x, H y) { return H::from_f32(op(x.to_f32(), y.to_f32())); };
  };
  check_every_block_case<Add>(a, b, via(std::plus<float>()), std::string(name) + " add");
  check_every_block_case<Sub>(a, b, via(std::minus<float>()), std::string(name) + " sub");
  check_every_block_case<Mul>(a, b, via(std::multiplies<float>()), std::string(name) + " mul");
  check_every_block_case<Div>(a, b, via(std::divides<float>()), std::string(name) + " div");
}

TEST(CpuBinaryRules, HalfPrecisionIsF32ArithmeticRoundedOnce) {
  check_half_type<bf16>("bf16");
  check_half_type<f16>("f16");
}

TEST(CpuBinaryRules, HalfPrecisionEdgeValues) {
  struct Case {
    uint16_t a, b, want;
  };
  // bf16: ties to even, overflow to infinity.
  for (const Case& c : std::vector<Case>{{0x3F80, 0x3B80, 0x3F80},
                                         {0x3F81, 0x3B80, 0x3F82},
                                         {0x7F7F, 0x7F7F, 0x7F80}}) {
    const auto l = std::vector<bf16>{bf16::from_bits(c.a)};
    const auto r = std::vector<bf16>{bf16::from_bits(c.b)};
    auto out = ok(storage_of(l).binary_impl<Add>(storage_of(r), Layout::contiguous(Shape({1})),
                                                 Layout::contiguous(Shape({1}))));
    EXPECT_EQ(values_of<bf16>(out)[0].bits, c.want) << std::hex << c.a << " + " << c.b;
  }
  // f16: 65504 + 16 overflows, 65504 + 8 rounds back to 65504.
  for (const Case& c : std::vector<Case>{{0x7BFF, 0x4C00, 0x7C00}, {0x7BFF, 0x4800, 0x7BFF}}) {
    const auto l = std::vector<f16>{f16::from_bits(c.a)};
    const auto r = std::vector<f16>{f16::from_bits(c.b)};
    auto out = ok(storage_of(l).binary_impl<Add>(storage_of(r), Layout::contiguous(Shape({1})),
                                                 Layout::contiguous(Shape({1}))));
    EXPECT_EQ(values_of<f16>(out)[0].bits, c.want) << std::hex << c.a << " + " << c.b;
  }
}

// The AVX2 slice routines and the element rule agree on long runs (32-element
// steps plus a tail), for the pair and the repeated-right forms.
TEST(CpuBinaryRules, HalfAddSliceFunctionsMatchTheElementRule) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits(0, 0xFFFF);
  constexpr std::size_t n = 1000;
  std::vector<bf16> ab(n), bb(n), ob(n);
  std::vector<f16> af(n), bf(n), of(n);
  for (std::size_t i = 0; i < n; ++i) {
    ab[i] = bf16::from_bits(static_cast<uint16_t>(bits(rng)));
    bb[i] = bf16::from_bits(static_cast<uint16_t>(bits(rng)));
    af[i] = f16::from_bits(static_cast<uint16_t>(bits(rng)));
    bf[i] = f16::from_bits(static_cast<uint16_t>(bits(rng)));
  }
  Add::bf16_vec(ab, bb, ob);
  Add::f16_vec(af, bf, of);
  for (std::size_t i = 0; i < n; ++i) {
    const bf16 wb = bf16::from_f32(ab[i].to_f32() + bb[i].to_f32());
    // Sums below the smallest normal f32 may flush on AVX-512 BF16 hardware.
    if (std::isnan(wb.to_f32()) || std::fabs(wb.to_f32()) >= std::numeric_limits<float>::min() ||
        wb.to_f32() == 0.0f) {
      EXPECT_TRUE(same_value(ob[i], wb)) << "bf16 pair " << i;
    }
    EXPECT_TRUE(same_value(of[i], f16::from_f32(af[i].to_f32() + bf[i].to_f32()))) << i;
  }
  Add::f16_scalar_vec(af, bf[3], of);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(same_value(of[i], f16::from_f32(af[i].to_f32() + bf[3].to_f32()))) << i;
  }
}

template <class I, class Wide>
void check_int_type(const char* name, bool with_div) {
  using L = std::numeric_limits<I>;
  std::vector<I> vals = {I(0), I(1), I(2), I(7), I(200), L::max(), L::min(),
                         static_cast<I>(L::max() / 2 + 1)};
  if constexpr (std::is_signed_v<I>) {
    for (I v : {I(-1), I(-2), I(-7), static_cast<I>(L::min() + 1)}) vals.push_back(v);
  }
  std::vector<I> a, b;
  all_pairs(vals, a, b);
  // The exact result in a wider type, reduced modulo 2^width.
  const auto wrap = [](Wide v) { return static_cast<I>(v); };
  check_every_block_case<Add>(a, b, [&](I x, I y) { return wrap(Wide(x) + Wide(y)); },
                              std::string(name) + " add");
  check_every_block_case<Sub>(a, b, [&](I x, I y) { return wrap(Wide(x) - Wide(y)); },
                              std::string(name) + " sub");
  // Products of 32-bit values overflow a signed 64-bit Wide: multiply modulo 2^64.
  check_every_block_case<Mul>(a, b, [&](I x, I y) {
    return static_cast<I>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
  },
                              std::string(name) + " mul");
  if (!with_div) return;
  std::vector<I> da, db;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool overflow = std::is_signed_v<I> && a[i] == L::min() && b[i] == I(-1);
    if (b[i] != 0 && !overflow) {
      da.push_back(a[i]);
      db.push_back(b[i]);
    }
  }
  // Truncation toward zero, computed on magnitudes in the wider type.
  check_every_block_case<Div>(
      da, db,
      [&](I x, I y) {
        const Wide wx = x, wy = y;
        const Wide q = (wx < 0 ? -wx : wx) / (wy < 0 ? -wy : wy);
        return wrap((wx < 0) != (wy < 0) ? -q : q);
      },
      std::string(name) + " div");
}

TEST(CpuBinaryRules, IntegersWrapAndDivideTowardZero) {
  check_int_type<uint8_t, int64_t>("u8", true);
  check_int_type<uint32_t, int64_t>("u32", true);
  check_int_type<int16_t, int64_t>("i16", true);
  check_int_type<int32_t, int64_t>("i32", true);
  check_int_type<int64_t, __int128>("i64", true);
}

TEST(CpuBinaryRules, IntegerEdgeValues) {
  EXPECT_EQ(Add::i32(2147483647, 1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Sub::i32(std::numeric_limits<int32_t>::min(), 1), 2147483647);
  EXPECT_EQ(Mul::i16(200, 200), -25536);
  EXPECT_EQ(Mul::i16(-32768, -1), -32768);
  EXPECT_EQ(Sub::u32(0, 1), 4294967295u);
  EXPECT_EQ(Mul::u32(65536, 65536), 0u);
  EXPECT_EQ(Mul::i64(4611686018427387904LL, 2), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Div::u32(4294967295u, 2), 2147483647u);
  EXPECT_EQ(Div::i32(-1, 2), 0);
  EXPECT_EQ(Add::u8(200, 100), 44);
  EXPECT_EQ(Sub::u8(3, 5), 254);
  EXPECT_EQ(Mul::u8(20, 13), 4);
}

TEST(CpuBinaryRules, F8E4M3RoundsOnceAndSaturates) {
  struct Case {
    const char* op;
    uint8_t a, b, want;
  };
  const std::vector<Case> cases = {
      {"add", 0x38, 0x38, 0x40}, {"add", 0x38, 0x18, 0x38}, {"add", 0x39, 0x18, 0x3A},
      {"sub", 0x38, 0x39, 0xA0}, {"add", 0x7E, 0x7E, 0x7E}, {"add", 0x7E, 0x38, 0x7E},
      {"sub", 0xFE, 0x7E, 0xFE}, {"mul", 0x01, 0x01, 0x00}, {"mul", 0x81, 0x01, 0x80},
      {"mul", 0x70, 0x40, 0x78}, {"add", 0x80, 0x80, 0x80}, {"sub", 0x38, 0x38, 0x00},
      {"div", 0x38, 0x00, 0x7E}, {"div", 0xB8, 0x00, 0xFE}, {"div", 0x38, 0x80, 0xFE},
      {"div", 0x00, 0x00, 0xFF}, {"add", 0x7F, 0x38, 0x7F}, {"mul", 0x38, 0xFF, 0x7F},
  };
  for (const Case& c : cases) {
    const std::vector<f8e4m3> l{f8e4m3::from_bits(c.a)}, r{f8e4m3::from_bits(c.b)};
    const Layout one = Layout::contiguous(Shape({1}));
    const std::string op = c.op;
    auto out = ok(op == "add"   ? storage_of(l).binary_impl<Add>(storage_of(r), one, one)
                  : op == "sub" ? storage_of(l).binary_impl<Sub>(storage_of(r), one, one)
                  : op == "mul" ? storage_of(l).binary_impl<Mul>(storage_of(r), one, one)
                                : storage_of(l).binary_impl<Div>(storage_of(r), one, one));
    EXPECT_EQ(values_of<f8e4m3>(out)[0].bits, c.want)
        << std::hex << +c.a << " " << op << " " << +c.b;
  }
}

TEST(CpuBinaryDriver, RepeatedValueKeepsItsSide) {
  // left 10 repeated against [1, 2, 4, 5], and the roles exchanged.
  const std::vector<float> ten{10.0f}, run{1.0f, 2.0f, 4.0f, 5.0f};
  const Layout rep(Shape({4}), {0}, 0);
  const Layout con = Layout::contiguous(Shape({4}));
  EXPECT_EQ(values_of<float>(ok(storage_of(ten).binary_impl<Sub>(storage_of(run), rep, con))),
            (std::vector<float>{9, 8, 6, 5}));
  EXPECT_EQ(values_of<float>(ok(storage_of(ten).binary_impl<Div>(storage_of(run), rep, con))),
            (std::vector<float>{10, 5, 2.5f, 2}));
  EXPECT_EQ(values_of<float>(ok(storage_of(run).binary_impl<Sub>(storage_of(ten), con, rep))),
            (std::vector<float>{-9, -8, -6, -5}));
  const std::vector<int32_t> i10{10}, irun{3, -4, 20};
  const Layout rep3(Shape({3}), {0}, 0), con3 = Layout::contiguous(Shape({3}));
  EXPECT_EQ(values_of<int32_t>(ok(storage_of(i10).binary_impl<Div>(storage_of(irun), rep3, con3))),
            (std::vector<int32_t>{3, -2, 0}));
  EXPECT_EQ(values_of<int32_t>(ok(storage_of(irun).binary_impl<Div>(storage_of(i10), con3, rep3))),
            (std::vector<int32_t>{0, 0, 2}));
}

TEST(CpuBinaryDriver, EmptyAndRankZeroShapes) {
  const std::vector<float> v{1.0f, 2.0f, 3.0f};
  auto empty = ok(storage_of(v).binary_impl<Add>(storage_of(v), Layout::contiguous(Shape({0, 3})),
                                                 Layout::contiguous(Shape({0, 3}))));
  EXPECT_TRUE(values_of<float>(empty).empty());
  auto scalar = ok(storage_of(v).binary_impl<Sub>(storage_of(v), Layout(Shape(), {}, 2),
                                                  Layout(Shape(), {}, 0)));
  EXPECT_EQ(values_of<float>(scalar), std::vector<float>{2.0f});
}

// ---- Pooled road against the serial walk ----

template <class Op, class T>
std::vector<T> serial(const std::vector<T>& a, const std::vector<T>& b, const Layout& la,
                      const Layout& lb) {
  auto out = binary_map_vec(
      la, lb, std::span<const T>(a), std::span<const T>(b),
      [](T x, T y) { return binary_scalar<Op>(x, y); },
      [](std::span<const T> l, std::span<const T> r, std::span<T> o) { binary_vec<Op>(l, r, o); },
      [](std::span<const T> l, T r, std::span<T> o) { binary_scalar_vec<Op>(l, r, o); });
  return std::vector<T>(out.begin(), out.end());
}

template <class T>
std::vector<T> random_values(std::size_t n, std::mt19937& rng, bool nonzero) {
  std::uniform_int_distribution<uint64_t> bits;
  std::vector<T> v(n);
  for (auto& x : v) {
    if constexpr (std::is_floating_point_v<T>) {
      x = static_cast<T>(std::uniform_real_distribution<double>(-100, 100)(rng));
    } else if constexpr (std::is_integral_v<T>) {
      x = static_cast<T>(bits(rng));
      if (nonzero && (x == 0 || (std::is_signed_v<T> && x == T(-1)))) x = T(3);
    } else {
      x = T::from_f32(std::uniform_real_distribution<float>(-100, 100)(rng));
    }
  }
  return v;
}

template <class Op, class T>
void check_pooled_equals_serial(std::size_t n, std::size_t offset) {
  std::mt19937 rng(static_cast<unsigned>(n));
  const auto a = random_values<T>(n + offset, rng, false);
  const auto b = random_values<T>(n + 2 * offset, rng, std::is_same_v<Op, Div>);
  const Layout la = Layout::contiguous_with_offset(Shape({n}), offset);
  const Layout lb = Layout::contiguous_with_offset(Shape({n}), 2 * offset);
  const std::uint64_t before = detail::parallel_dispatch_count();
  auto pooled = ok(storage_of(a).template binary_impl<Op>(storage_of(b), la, lb));
  const bool took_pool = detail::parallel_dispatch_count() > before;
  EXPECT_EQ(took_pool, (n >= kParallelMinLen && !std::is_same_v<T, uint8_t>)) << n;
  const std::vector<T> want = serial<Op>(a, b, la, lb);
  const std::vector<T> got = values_of<T>(pooled);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(T)), 0)
      << Op::NAME << " n=" << n;
}

template <class T>
void check_pooled_all_ops() {
  for (std::size_t n : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                        std::size_t{100000}}) {
    check_pooled_equals_serial<Add, T>(n, 5);
    check_pooled_equals_serial<Sub, T>(n, 0);
    check_pooled_equals_serial<Mul, T>(n, 1);
    check_pooled_equals_serial<Div, T>(n, 3);
  }
}

TEST(CpuBinaryPool, PooledRoadEqualsSerialWalkBitForBit) {
  check_pooled_all_ops<float>();
  check_pooled_all_ops<double>();
  check_pooled_all_ops<bf16>();
  check_pooled_all_ops<f16>();
  check_pooled_all_ops<uint32_t>();
  check_pooled_all_ops<int16_t>();
  check_pooled_all_ops<int32_t>();
  check_pooled_all_ops<int64_t>();
  check_pooled_all_ops<uint8_t>();
}

// ---- Integer division faults ----

TEST(CpuBinaryIntDiv, ZeroDivisorAndOverflowFailTheCall) {
  const std::size_t n = 100000;
  struct Case {
    const char* what;
    std::size_t zero_at;      // n: none
    std::size_t overflow_at;  // n: none
    const char* want;
  };
  const std::vector<Case> cases = {
      {"zero in a late chunk", 70000, n, "attempt to divide by zero"},
      {"zero in the first chunk", 5, n, "attempt to divide by zero"},
      {"overflow", n, 99999, "attempt to divide with overflow"},
      {"overflow before zero", 20000, 10, "attempt to divide with overflow"},
      {"zero before overflow", 10, 20000, "attempt to divide by zero"},
  };
  for (std::size_t len : {n, std::size_t{30000}}) {  // pooled and serial roads
    for (const Case& c : cases) {
      if (c.zero_at < n && c.zero_at >= len) continue;
      if (c.overflow_at < n && c.overflow_at >= len) continue;
      std::vector<int32_t> a(len, 7), b(len, 2);
      if (c.zero_at < n) b[c.zero_at] = 0;
      if (c.overflow_at < n) {
        a[c.overflow_at] = std::numeric_limits<int32_t>::min();
        b[c.overflow_at] = -1;
      }
      const Layout l = Layout::contiguous(Shape({len}));
      auto out = storage_of(a).binary_impl<Div>(storage_of(b), l, l);
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(err(out).message(), c.want) << c.what << " len " << len;
    }
  }
}

TEST(CpuBinaryIntDiv, EveryLayoutAndTypeReportsAZeroDivisor) {
  const Layout con = Layout::contiguous(Shape({4}));
  const Layout rep(Shape({4}), {0}, 0);
  {
    const std::vector<uint8_t> a{1, 2, 3, 4}, zero{0};
    auto out = storage_of(a).binary_impl<Div>(storage_of(zero), con, rep);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(err(out).message(), "attempt to divide by zero");
  }
  {
    const std::vector<int16_t> a{-32768}, b{1, 2, -1, 4};
    auto out = storage_of(a).binary_impl<Div>(storage_of(b), rep, con);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(err(out).message(), "attempt to divide with overflow");
  }
  {
    const std::vector<int64_t> a{1, 2, 3, 4, 5, 6, 7, 8}, b{1, 0, 1, 1, 1, 1, 1, 1};
    auto out = storage_of(a).binary_impl<Div>(storage_of(b), Layout(Shape({4}), {2}, 0),
                                              Layout(Shape({4}), {2}, 1));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(err(out).message(), "attempt to divide by zero");
  }
  {
    const std::vector<uint32_t> none;
    auto out = storage_of(none).binary_impl<Div>(storage_of(none), Layout::contiguous(Shape({0})),
                                                 Layout::contiguous(Shape({0})));
    EXPECT_TRUE(out.has_value());
  }
}

}  // namespace
}  // namespace tessra_core
