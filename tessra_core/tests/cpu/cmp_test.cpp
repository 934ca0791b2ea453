// CPU kernels of maximum / minimum (their NaN, tie and signed-zero rules on
// every road of the drivers), the comparisons into byte masks, and select by
// mask over contiguous, strided and broadcast operands.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "tessra_core/layout.h"
#include "cpu/op.h"
#include "test_util.h"

namespace tessra_core {
namespace {

// ---- Bit patterns <-> elements ----

template <class T>
T from_bits(uint64_t b) {
  T v;
  if constexpr (sizeof(T) == 1) {
    const uint8_t x = static_cast<uint8_t>(b);
    std::memcpy(&v, &x, 1);
  } else if constexpr (sizeof(T) == 2) {
    const uint16_t x = static_cast<uint16_t>(b);
    std::memcpy(&v, &x, 2);
  } else if constexpr (sizeof(T) == 4) {
    const uint32_t x = static_cast<uint32_t>(b);
    std::memcpy(&v, &x, 4);
  } else {
    std::memcpy(&v, &b, 8);
  }
  return v;
}

template <class T>
uint64_t to_bits(T v) {
  if constexpr (sizeof(T) == 1) {
    uint8_t x;
    std::memcpy(&x, &v, 1);
    return x;
  } else if constexpr (sizeof(T) == 2) {
    uint16_t x;
    std::memcpy(&x, &v, 2);
    return x;
  } else if constexpr (sizeof(T) == 4) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    return x;
  } else {
    uint64_t x;
    std::memcpy(&x, &v, 8);
    return x;
  }
}

template <class T>
std::vector<T> elems(const std::vector<uint64_t>& bits) {
  std::vector<T> out;
  for (uint64_t b : bits) out.push_back(from_bits<T>(b));
  return out;
}

template <class T>
std::vector<uint64_t> bits_of(const CpuStorage& s) {
  std::vector<uint64_t> out;
  for (T v : values_of<T>(s)) out.push_back(to_bits(v));
  return out;
}

// Calls f.template operator()<T>() with the representation of dtype.
template <class F>
void with_type(DType dt, F&& f) {
  switch (dt) {
    case DType::U8: return f.template operator()<uint8_t>();
    case DType::U32: return f.template operator()<uint32_t>();
    case DType::I16: return f.template operator()<int16_t>();
    case DType::I32: return f.template operator()<int32_t>();
    case DType::I64: return f.template operator()<int64_t>();
    case DType::BF16: return f.template operator()<bf16>();
    case DType::F16: return f.template operator()<f16>();
    case DType::F32: return f.template operator()<float>();
    case DType::F64: return f.template operator()<double>();
    case DType::F8E4M3: return f.template operator()<f8e4m3>();
    default: FAIL() << "no representation";
  }
}

constexpr uint64_t kF32One = 0x3F800000, kF32NanP = 0x7FC00123, kF32NegNan = 0xFFC00002;
constexpr uint64_t kF32Neg0 = 0x80000000, kF32Inf = 0x7F800000, kF32NegInf = 0xFF800000;
constexpr uint64_t kF64One = 0x3FF0000000000000, kF64NanP = 0x7FF8000000000123;
constexpr uint64_t kF64Neg0 = 0x8000000000000000, kF64Inf = 0x7FF0000000000000;
constexpr uint64_t kF64NegInf = 0xFFF0000000000000;

uint64_t i64_bits(int64_t v) { return static_cast<uint64_t>(v); }

// ---- Maximum and minimum ----

struct MinMaxCase {
  DType dtype;
  uint64_t lhs, rhs;
  uint64_t max, min;  // expected bit patterns
};

// The element rules: the right operand only when strictly greater (maximum)
// or strictly less (minimum); ties, +0 against -0 and any NaN keep the left
// operand bit for bit.
const std::vector<MinMaxCase> kMinMaxCases = {
    // F32
    {DType::F32, kF32NanP, kF32One, kF32NanP, kF32NanP},        // NaN left survives
    {DType::F32, kF32One, kF32NanP, kF32One, kF32One},          // NaN right ignored
    {DType::F32, kF32NanP, kF32NegNan, kF32NanP, kF32NanP},     // two NaNs: left
    {DType::F32, kF32Neg0, 0, kF32Neg0, kF32Neg0},              // -0 vs +0: left
    {DType::F32, 0, kF32Neg0, 0, 0},                            // +0 vs -0: left
    {DType::F32, kF32NegInf, 0xC0400000, 0xC0400000, kF32NegInf},  // -inf vs -3
    {DType::F32, 0x40000000, kF32Inf, kF32Inf, 0x40000000},     // 2 vs +inf
    {DType::F32, kF32Inf, kF32NanP, kF32Inf, kF32Inf},
    {DType::F32, 0x40E80000, 0x40E80000, 0x40E80000, 0x40E80000},  // 7.25 vs 7.25
    // F64
    {DType::F64, kF64NanP, kF64One, kF64NanP, kF64NanP},
    {DType::F64, kF64One, kF64NanP, kF64One, kF64One},
    {DType::F64, kF64Neg0, 0, kF64Neg0, kF64Neg0},
    {DType::F64, 0, kF64Neg0, 0, 0},
    {DType::F64, kF64NegInf, kF64One, kF64One, kF64NegInf},
    {DType::F64, kF64Inf, kF64NanP, kF64Inf, kF64Inf},
    // BF16 (encodings)
    {DType::BF16, 0x8000, 0x0000, 0x8000, 0x8000},
    {DType::BF16, 0x0000, 0x8000, 0x0000, 0x0000},
    {DType::BF16, 0xBF80, 0xC000, 0xBF80, 0xC000},  // -1 vs -2
    {DType::BF16, 0xC000, 0xBF80, 0xBF80, 0xC000},
    {DType::BF16, 0x7FC0, 0x3F80, 0x7FC0, 0x7FC0},  // NaN left
    {DType::BF16, 0x3F80, 0xFFC1, 0x3F80, 0x3F80},  // NaN right
    {DType::BF16, 0x7F81, 0x7F80, 0x7F81, 0x7F81},  // smallest NaN vs +inf
    {DType::BF16, 0x7F80, 0x7F81, 0x7F80, 0x7F80},
    {DType::BF16, 0x7F7F, 0x7F80, 0x7F80, 0x7F7F},  // +inf is a value
    {DType::BF16, 0x7F80, 0x3F80, 0x7F80, 0x3F80},
    {DType::BF16, 0xFF80, 0x7FC0, 0xFF80, 0xFF80},  // -inf vs NaN
    {DType::BF16, 0x8001, 0x8000, 0x8000, 0x8001},  // tiny negative vs -0
    {DType::BF16, 0x8000, 0x0001, 0x0001, 0x8000},
    {DType::BF16, 0x3F80, 0x0001, 0x3F80, 0x0001},  // subnormal
    // F16
    {DType::F16, 0x7C00, 0x7C01, 0x7C00, 0x7C00},
    {DType::F16, 0x7C01, 0x7C00, 0x7C01, 0x7C01},
    {DType::F16, 0x7BFF, 0x7C00, 0x7C00, 0x7BFF},
    {DType::F16, 0x8000, 0x0000, 0x8000, 0x8000},
    {DType::F16, 0xBC00, 0xC000, 0xBC00, 0xC000},
    {DType::F16, 0xFC00, 0xBC00, 0xBC00, 0xFC00},
    {DType::F16, 0x3C00, 0x7E00, 0x3C00, 0x3C00},
    {DType::F16, 0xFC01, 0x3C00, 0xFC01, 0xFC01},  // negative NaN left
    // F8E4M3 (NaN only at magnitude 0x7F, no infinities)
    {DType::F8E4M3, 0x7F, 0x01, 0x7F, 0x7F},
    {DType::F8E4M3, 0x01, 0xFF, 0x01, 0x01},
    {DType::F8E4M3, 0x80, 0x00, 0x80, 0x80},
    {DType::F8E4M3, 0x00, 0x80, 0x00, 0x00},
    {DType::F8E4M3, 0xB8, 0xC0, 0xB8, 0xC0},  // -1 vs -2
    {DType::F8E4M3, 0x7E, 0xFE, 0x7E, 0xFE},  // 448 vs -448
    {DType::F8E4M3, 0x7E, 0x7F, 0x7E, 0x7E},
    {DType::F8E4M3, 0x7E, 0x38, 0x7E, 0x38},
    // Integers: plain maximum / minimum with the type's signedness
    {DType::U8, 0x80, 0x7F, 0x80, 0x7F},
    {DType::U8, 255, 0, 255, 0},
    {DType::U8, 7, 7, 7, 7},
    {DType::U32, 0xFFFFFFFF, 1, 0xFFFFFFFF, 1},
    {DType::U32, 0x80000000, 1, 0x80000000, 1},
    {DType::I16, 0x8000, 0x7FFF, 0x7FFF, 0x8000},  // -32768 vs 32767
    {DType::I16, 0xFFFF, 0, 0, 0xFFFF},            // -1 vs 0
    {DType::I16, static_cast<uint16_t>(-300), static_cast<uint16_t>(-200),
     static_cast<uint16_t>(-200), static_cast<uint16_t>(-300)},
    {DType::I32, 0xFFFFFFFF, 1, 1, 0xFFFFFFFF},  // -1 vs 1
    {DType::I32, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF, 0x80000000},
    {DType::I64, i64_bits(std::numeric_limits<int64_t>::min()),
     i64_bits(std::numeric_limits<int64_t>::max()), i64_bits(std::numeric_limits<int64_t>::max()),
     i64_bits(std::numeric_limits<int64_t>::min())},
    {DType::I64, i64_bits(-1), 4294967295u, 4294967295u, i64_bits(-1)},
    {DType::I64, (1ull << 53) + 1, 1ull << 53, (1ull << 53) + 1, 1ull << 53},
};

template <class Op, class T>
std::vector<uint64_t> run_binary(const std::vector<T>& l, const Layout& ll, const std::vector<T>& r,
                                 const Layout& rl) {
  return bits_of<T>(ok(storage_of(l).template binary_impl<Op>(storage_of(r), ll, rl)));
}

// Every road of the drivers: two contiguous runs, a repeated right value (the
// value form), a repeated left value (the pair form), strided runs, and a
// contiguous pair long enough for the barrier pool (serial for U8 and
// F8E4M3).
TEST(MinMaxKernelTest, NanTieAndSignedZeroRulesForEveryTypeOnEveryRoad) {
  for (DType dt : {DType::U8, DType::U32, DType::I16, DType::I32, DType::I64, DType::BF16,
                   DType::F16, DType::F32, DType::F64, DType::F8E4M3}) {
    std::vector<uint64_t> lb, rb, maxb, minb;
    for (const MinMaxCase& c : kMinMaxCases) {
      if (c.dtype != dt) continue;
      lb.push_back(c.lhs);
      rb.push_back(c.rhs);
      maxb.push_back(c.max);
      minb.push_back(c.min);
    }
    ASSERT_FALSE(lb.empty()) << text_name(dt);
    with_type(dt, [&]<class T>() {
      const std::size_t k = lb.size();
      const std::vector<T> l = elems<T>(lb), r = elems<T>(rb);
      const auto both = [&](const auto& check) {
        check.template operator()<Maximum>(maxb);
        check.template operator()<Minimum>(minb);
      };
      // Contiguous runs.
      both([&]<class Op>(const std::vector<uint64_t>& want) {
        const Layout c = Layout::contiguous(Shape(k));
        EXPECT_EQ(run_binary<Op>(l, c, r, c), want) << text_name(dt) << " contiguous " << Op::NAME;
      });
      // Rows [l_i, l_i] against the repeated right value r_i, and the
      // repeated left value l_i against rows [r_i, r_i].
      std::vector<T> l2, r2;
      std::vector<uint64_t> twice_max, twice_min;
      for (std::size_t i = 0; i < k; ++i) {
        l2.insert(l2.end(), {l[i], l[i]});
        r2.insert(r2.end(), {r[i], r[i]});
        twice_max.insert(twice_max.end(), {maxb[i], maxb[i]});
        twice_min.insert(twice_min.end(), {minb[i], minb[i]});
      }
      const Layout rows = Layout::contiguous(Shape({k, 2}));
      const Layout repeated(Shape({k, 2}), {1, 0}, 0);
      EXPECT_EQ(run_binary<Maximum>(l2, rows, r, repeated), twice_max) << text_name(dt);
      EXPECT_EQ(run_binary<Minimum>(l2, rows, r, repeated), twice_min) << text_name(dt);
      EXPECT_EQ(run_binary<Maximum>(l, repeated, r2, rows), twice_max) << text_name(dt);
      EXPECT_EQ(run_binary<Minimum>(l, repeated, r2, rows), twice_min) << text_name(dt);
      // Every other element of interleaved storage (inner strides 2, 2), from
      // offset 1.
      std::vector<T> li(2 * k + 1, l[0]), ri(2 * k + 1, r[0]);
      for (std::size_t i = 0; i < k; ++i) {
        li[1 + 2 * i] = l[i];
        ri[1 + 2 * i] = r[i];
      }
      const Layout strided(Shape(k), {2}, 1);
      both([&]<class Op>(const std::vector<uint64_t>& want) {
        EXPECT_EQ(run_binary<Op>(li, strided, ri, strided), want) << text_name(dt) << " strided";
      });
      // The pool road: the cases tiled over 70,000 elements (the first and
      // last chunks and the chunk borders all hold cases).
      const std::size_t n = 70000;
      std::vector<T> lp(n), rp(n);
      for (std::size_t i = 0; i < n; ++i) {
        lp[i] = l[i % k];
        rp[i] = r[i % k];
      }
      const bool pooled = dt != DType::U8 && dt != DType::F8E4M3;
      both([&]<class Op>(const std::vector<uint64_t>& want) {
        const std::uint64_t before = detail::parallel_dispatch_count();
        const Layout c = Layout::contiguous(Shape(n));
        const std::vector<uint64_t> got = run_binary<Op>(lp, c, rp, c);
        EXPECT_EQ(detail::parallel_dispatch_count() > before, pooled) << text_name(dt);
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
          if (got[i] != want[i % k]) {
            ADD_FAILURE() << text_name(dt) << " " << Op::NAME << " pooled element " << i;
            break;
          }
        }
      });
    });
  }
}

TEST(MinMaxKernelTest, RefusesStorageOnlyAndMixedTypes) {
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>{1, 2});
  const Layout l = Layout::contiguous(Shape(2));
  auto r = f4.binary_impl<Minimum>(f4, l, l);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(), "dtype mismatch in minimum, lhs: F4, rhs: F4");
  auto m = storage_of<uint8_t>({1, 2}).binary_impl<Maximum>(storage_of<float>({1, 2}), l, l);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(err(m).message(), "dtype mismatch in maximum, lhs: U8, rhs: F32");
}

// ---- Comparisons ----

template <class T>
std::vector<uint8_t> run_cmp(CompareOp op, const std::vector<T>& l, const Layout& ll,
                             const std::vector<T>& r, const Layout& rl) {
  const CpuStorage out = ok(storage_of(l).cmp(op, storage_of(r), ll, rl));
  EXPECT_EQ(out.dtype(), DType::U8);
  return values_of<uint8_t>(out);
}

struct CmpCase {
  DType dtype;
  std::vector<uint64_t> lhs, rhs;
  // Expected masks in CompareOp order: eq, ne, le, ge, lt, gt.
  std::vector<std::vector<uint8_t>> masks;
};

constexpr CompareOp kOps[] = {CompareOp::Eq, CompareOp::Ne, CompareOp::Le,
                              CompareOp::Ge, CompareOp::Lt, CompareOp::Gt};

// [1, NaN, NaN, -0] against [NaN, 1, NaN, +0]: a NaN is unordered, zeros equal.
std::vector<std::vector<uint8_t>> nan_zero_masks() {
  return {{0, 0, 0, 1}, {1, 1, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}};
}
// [1, 2] against [2, 1].
std::vector<std::vector<uint8_t>> one_two_masks() {
  return {{0, 0}, {1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}};
}

const std::vector<CmpCase> kCmpCases = {
    {DType::F32, {kF32One, kF32NanP, kF32NanP, kF32Neg0}, {kF32NanP, kF32One, kF32NanP, 0},
     nan_zero_masks()},
    {DType::F64, {kF64One, kF64NanP, kF64NanP, kF64Neg0}, {kF64NanP, kF64One, kF64NanP, 0},
     nan_zero_masks()},
    {DType::F16, {0x3C00, 0x7E00, 0x7E00, 0x8000}, {0x7E00, 0x3C00, 0x7E00, 0}, nan_zero_masks()},
    {DType::BF16, {0x3F80, 0x7FC0, 0x7FC0, 0x8000}, {0x7FC0, 0x3F80, 0x7FC0, 0}, nan_zero_masks()},
    {DType::F8E4M3, {0x38, 0x7F, 0xFF, 0x80}, {0x7F, 0x38, 0xFF, 0}, nan_zero_masks()},
    {DType::U8, {1, 2}, {2, 1}, one_two_masks()},
    {DType::U32, {1, 2}, {2, 1}, one_two_masks()},
    {DType::I16, {1, 2}, {2, 1}, one_two_masks()},
    {DType::I32, {1, 2}, {2, 1}, one_two_masks()},
    {DType::I64, {1, 2}, {2, 1}, one_two_masks()},
    {DType::BF16, {0x3F80, 0x4000}, {0x4000, 0x3F80}, one_two_masks()},
    {DType::F16, {0x3C00, 0x4000}, {0x4000, 0x3C00}, one_two_masks()},
    {DType::F32, {0x3F800000, 0x40000000}, {0x40000000, 0x3F800000}, one_two_masks()},
    {DType::F64, {kF64One, 0x4000000000000000}, {0x4000000000000000, kF64One}, one_two_masks()},
    {DType::F8E4M3, {0x38, 0x40}, {0x40, 0x38}, one_two_masks()},
    // Infinities are values; 0x7C01, 0xFE00 and 0x7F81 are NaN.
    {DType::F16, {0x7C00, 0xFC00, 0x7C01, 0xFE00}, {0x7C00, 0xBC00, 0x7C01, 0x3C00},
     {{1, 0, 0, 0}, {0, 1, 1, 1}, {1, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}}},
    {DType::BF16, {0x7F80, 0xFF80, 0x7F81}, {0x7F80, 0xBF80, 0x3F80},
     {{1, 0, 0}, {0, 1, 1}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}},
    // Subnormals against zeros: 0x0001 > +-0, 0x8001 < +-0, 0x8001 < 0x8000.
    {DType::F16, {0x0001, 0x0001, 0x8001, 0x8001}, {0x0000, 0x8000, 0x0000, 0x8000},
     {{0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 1, 1}, {1, 1, 0, 0}, {0, 0, 1, 1}, {1, 1, 0, 0}}},
    // F8E4M3: 448 > 1, -0 == +0, -1 < 0, -448 < -1.
    {DType::F8E4M3, {0x7E, 0x80, 0xB8, 0xFE}, {0x38, 0x00, 0x00, 0xB8},
     {{0, 1, 0, 0}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 0, 0}, {0, 0, 1, 1}, {1, 0, 0, 0}}},
    // Unsigned bytes and words are never negative; the same bits as I32 are.
    {DType::U8, {200}, {100}, {{0}, {1}, {0}, {1}, {0}, {1}}},
    {DType::U32, {0xFFFFFFFF, 0x80000000}, {1, 0x80000000},
     {{0, 1}, {1, 0}, {0, 1}, {1, 1}, {0, 0}, {1, 0}}},
    {DType::I32, {0xFFFFFFFF}, {1}, {{0}, {1}, {1}, {0}, {1}, {0}}},
    {DType::I16, {0x8000, 0x7FFF}, {0x7FFF, 0x8000},
     {{0, 0}, {1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}}},
    // I64 exactly: 2^53 + 1 against 2^53; the extremes.
    {DType::I64, {(1ull << 53) + 1, i64_bits(std::numeric_limits<int64_t>::min())},
     {1ull << 53, i64_bits(std::numeric_limits<int64_t>::max())},
     {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 1}, {1, 0}}},
    {DType::I32, {1, 5, 3}, {3, 3, 3},
     {{0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 0, 0}, {0, 1, 0}}},
};

TEST(CmpKernelTest, AllSixComparisonsPerType) {
  for (const CmpCase& c : kCmpCases) {
    with_type(c.dtype, [&]<class T>() {
      const std::vector<T> l = elems<T>(c.lhs), r = elems<T>(c.rhs);
      const Layout lay = Layout::contiguous(Shape(l.size()));
      for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(run_cmp(kOps[k], l, lay, r, lay), c.masks[k])
            << text_name(c.dtype) << " " << to_string(kOps[k]) << " lhs[0]=" << c.lhs[0];
      }
    });
  }
}

TEST(CmpKernelTest, EqualValuesAtTheIntegerExtremes) {
  const std::vector<int64_t> v = {std::numeric_limits<int64_t>::min(), 0,
                                  std::numeric_limits<int64_t>::max()};
  const Layout lay = Layout::contiguous(Shape(3));
  const std::vector<uint8_t> ones = {1, 1, 1}, zeros = {0, 0, 0};
  for (CompareOp op : kOps) {
    const bool holds = op == CompareOp::Eq || op == CompareOp::Le || op == CompareOp::Ge;
    EXPECT_EQ(run_cmp(op, v, lay, v, lay), holds ? ones : zeros) << to_string(op);
  }
}

TEST(CmpKernelTest, MaskFollowsTheLeftShapeWhateverTheLayouts) {
  // The transpose of [[1, 2, 3], [4, 5, 6]] against [[1, 4], [0, 5], [3, 0]].
  const std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> b = {1, 4, 0, 5, 3, 0};
  const Layout at(Shape({3, 2}), {1, 3}, 0);
  const Layout bc = Layout::contiguous(Shape({3, 2}));
  EXPECT_EQ(run_cmp(CompareOp::Eq, a, at, b, bc), (std::vector<uint8_t>{1, 1, 0, 1, 1, 0}));
  // One right value broadcast to every element; a start offset on the left.
  const std::vector<float> x = {9, -1, 0, 1, 2};
  const std::vector<float> s = {7, 0.5f};
  const Layout xl(Shape({2, 2}), {2, 1}, 1);
  const Layout sl(Shape({2, 2}), {0, 0}, 1);
  EXPECT_EQ(run_cmp(CompareOp::Gt, x, xl, s, sl), (std::vector<uint8_t>{0, 0, 1, 1}));
}

TEST(CmpKernelTest, EmptyAndRankZeroOperands) {
  const std::vector<int32_t> v = {4, 5};
  EXPECT_TRUE(run_cmp(CompareOp::Eq, v, Layout::contiguous(Shape({2, 0})), v,
                      Layout::contiguous(Shape({2, 0})))
                  .empty());
  const Layout scalar(Shape(), {}, 1);
  EXPECT_EQ(run_cmp(CompareOp::Eq, v, scalar, v, scalar), (std::vector<uint8_t>{1}));
}

TEST(CmpKernelTest, RefusesDifferentAndStorageOnlyTypes) {
  const Layout l = Layout::contiguous(Shape(2));
  auto mixed = storage_of<float>({1, 2}).cmp(CompareOp::Lt, storage_of<f16>({f16{}, f16{}}), l, l);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(err(mixed).message(), "dtype mismatch in cmp, lhs: F32, rhs: F16");
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>{1, 2});
  auto packed = f4.cmp(CompareOp::Eq, f4, l, l);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(err(packed).message(), "dtype mismatch in cmp, lhs: F4, rhs: F4");
}

// ---- Select by mask ----

template <class T>
std::vector<T> run_where(const CpuStorage& pred, const Layout& pl, const std::vector<T>& t,
                         const Layout& tl, const std::vector<T>& f, const Layout& fl) {
  return values_of<T>(ok(pred.where_cond(pl, storage_of(t), tl, storage_of(f), fl)));
}

TEST(WhereCondKernelTest, TakesOnTrueWhereThePredicateHasAnyBitSet) {
  const std::vector<float> t = {1, 2, 3, 4}, f = {-1, -2, -3, -4};
  const Layout l = Layout::contiguous(Shape(4));
  const std::vector<float> want = {1, -2, 3, -4};
  struct Case {
    const char* what;
    CpuStorage pred;
  };
  const std::vector<Case> cases = {
      {"u8 2 and 255", storage_of<uint8_t>({2, 0, 255, 0})},
      {"i16 -1 and 256", storage_of<int16_t>({-1, 0, 256, 0})},
      {"u32 2^31", storage_of<uint32_t>({0x80000000u, 0, 1, 0})},
      {"i32 min and -1", storage_of<int32_t>({std::numeric_limits<int32_t>::min(), 0, -1, 0})},
      {"i64 2^32 (low half zero)", storage_of<int64_t>({int64_t{1} << 32, 0, -1, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_where(c.pred, l, t, l, f, l), want) << c.what;
  }
}

TEST(WhereCondKernelTest, ValuesAreCopiedBitForBit) {
  // Every F8E4M3 pattern through both sides.
  std::vector<uint64_t> all(256);
  for (std::size_t i = 0; i < 256; ++i) all[i] = i;
  const std::vector<f8e4m3> v = elems<f8e4m3>(all);
  std::vector<uint8_t> alternate(256);
  for (std::size_t i = 0; i < 256; ++i) alternate[i] = i % 2;
  const Layout l = Layout::contiguous(Shape(256));
  const std::vector<f8e4m3> got_t = run_where(storage_of(alternate), l, v, l, v, l);
  std::vector<uint64_t> got_bits;
  for (f8e4m3 x : got_t) got_bits.push_back(x.bits);
  EXPECT_EQ(got_bits, all);
  // NaN payloads (quiet and signalling), -0 and a subnormal, from either side,
  // with a broadcast predicate.
  const std::vector<uint64_t> specials = {0x7FF8000000000123, kF64Neg0, 1, 0xFFF4000000000001};
  const std::vector<double> d = elems<double>(specials);
  const Layout dl = Layout::contiguous(Shape(4));
  for (uint8_t side : {0, 1}) {
    const CpuStorage pred = storage_of<uint8_t>({side});
    const Layout pb(Shape(4), {0}, 0);  // one predicate byte for all
    std::vector<uint64_t> got;
    for (double x : run_where(pred, pb, d, dl, d, dl)) got.push_back(to_bits(x));
    EXPECT_EQ(got, specials) << "side " << int(side);
  }
}

TEST(WhereCondKernelTest, BroadcastCausalMaskMatchesTheMaterialisedMask) {
  // A [4, 4] lower-triangular mask broadcast to scores of shape [2, 3, 4, 4].
  const std::size_t b = 2, h = 3, q = 4, k = 4, n = b * h * q * k;
  std::vector<uint8_t> mask(q * k);
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < k; ++j) mask[i * k + j] = j > i;  // 1 = masked out
  std::vector<float> scores(n), fill = {-INFINITY};
  for (std::size_t i = 0; i < n; ++i) scores[i] = static_cast<float>(i) * 0.5f;
  const Layout mask_l(Shape({b, h, q, k}), {0, 0, k, 1}, 0);
  const Layout fill_l(Shape({b, h, q, k}), {0, 0, 0, 0}, 0);
  const Layout scores_l = Layout::contiguous(Shape({b, h, q, k}));
  const std::vector<float> got =
      run_where(storage_of(mask), mask_l, fill, fill_l, scores, scores_l);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool masked = mask[i % (q * k)] != 0;
    EXPECT_EQ(got[i], masked ? -INFINITY : scores[i]) << i;
  }
}

TEST(WhereCondKernelTest, StridedAndOffsetOperandsReadTheirOwnPositions) {
  // on_true transposed ([[1, 2, 3], [4, 5, 6]] read as its transpose), the
  // predicate and on_false contiguous with start offsets.
  const std::vector<int32_t> t = {1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> f = {0, 0, -1, -2, -3, -4, -5, -6};
  const CpuStorage pred = storage_of<uint8_t>({9, 1, 0, 1, 0, 1, 0});
  const Layout pl = Layout::contiguous_with_offset(Shape({3, 2}), 1);
  const Layout tl(Shape({3, 2}), {1, 3}, 0);
  const Layout fl = Layout::contiguous_with_offset(Shape({3, 2}), 2);
  EXPECT_EQ(run_where(pred, pl, t, tl, f, fl), (std::vector<int32_t>{1, -2, 2, -4, 3, -6}));
  // All contiguous with offsets, and a size-1 dimension with an odd stride
  // (still contiguous).
  const Layout odd(Shape({1, 6}), {77, 1}, 1);
  EXPECT_EQ(run_where(pred, odd, f, Layout::contiguous_with_offset(Shape({1, 6}), 2), t,
                      Layout::contiguous(Shape({1, 6}))),
            (std::vector<int32_t>{-1, 2, -3, 4, -5, 6}));
}

TEST(WhereCondKernelTest, EmptyAndRankZeroShapes) {
  const std::vector<float> v = {1, 2};
  const CpuStorage pred = storage_of<uint8_t>({1, 0});
  EXPECT_TRUE(run_where(pred, Layout::contiguous(Shape({0, 3})), v,
                        Layout(Shape({0, 3}), {0, 0}, 0), v, Layout::contiguous(Shape({0, 3})))
                  .empty());
  const Layout scalar0(Shape(), {}, 1);
  const Layout scalar1(Shape(), {}, 0);
  EXPECT_EQ(run_where(pred, scalar0, v, scalar1, v, scalar0), (std::vector<float>{2}));
}

TEST(WhereCondKernelTest, PredicateAndValueTypesAreIndependent) {
  const Layout l = Layout::contiguous(Shape(2));
  EXPECT_EQ(run_where(storage_of<int64_t>({0, 5}), l, std::vector<uint8_t>{1, 2}, l,
                      std::vector<uint8_t>{3, 4}, l),
            (std::vector<uint8_t>{3, 2}));
  EXPECT_EQ(run_where(storage_of<uint8_t>({1, 0}), l, std::vector<int64_t>{1, 2}, l,
                      std::vector<int64_t>{3, 4}, l),
            (std::vector<int64_t>{1, 4}));
}

TEST(WhereCondKernelTest, TypeErrors) {
  const Layout l = Layout::contiguous(Shape(2));
  const CpuStorage vals = storage_of<float>({1, 2});
  const std::pair<DType, const char*> floats[] = {{DType::F32, "F32"},
                                                  {DType::F16, "F16"},
                                                  {DType::BF16, "BF16"},
                                                  {DType::F64, "F64"},
                                                  {DType::F8E4M3, "F8E4M3"}};
  for (const auto& [bad, name] : floats) {
    CpuStorage pred = vals;
    with_type(bad, [&]<class T>() { pred = storage_of<T>({T{}, T{}}); });
    auto r = pred.where_cond(l, vals, l, vals, l);
    ASSERT_FALSE(r.has_value());
    // Returned as it is: never wrapped in a backtrace.
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDTypeForOp);
    EXPECT_EQ(r.error().message(), "unsupported dtype " + std::string(name) + " for op where-cond");
  }
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>{1, 2});
  auto packed = storage_of<uint8_t>({1, 0}).where_cond(l, f4, l, f4, l);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(err(packed).message(), "dtype mismatch in where, lhs: F4, rhs: F4");
  auto mixed = storage_of<uint8_t>({1, 0}).where_cond(l, vals, l, storage_of<double>({1, 2}), l);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(err(mixed).message(), "dtype mismatch in where, lhs: F32, rhs: F64");
}

}  // namespace
}  // namespace tessra_core
