#include "tessra_core/cpu_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/cpu/strided_map.h"
#include "cpu/op.h"

#include "test_util.h"

namespace tessra_core {
namespace {

std::vector<float> iota_f32(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i % 1000) * 0.25f;
  return v;
}

Layout contiguous(std::vector<std::size_t> dims) { return Layout::contiguous(Shape(std::move(dims))); }

bool same_bytes(const CpuStorage& a, const CpuStorage& b) {
  const auto x = a.bytes();
  const auto y = b.bytes();
  return a.dtype() == b.dtype() && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::uint64_t dispatches() { return detail::parallel_dispatch_count(); }

// ---- cpu_storage_as_slice ----

TEST(CpuStorageSliceTest, BorrowsTheWholeArrayOfItsOwnType) {
  const CpuStorage s = storage_of<float>({1.0f, 2.0f, 3.0f});
  auto r = ok(cpu_storage_as_slice<float>(s));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.data(), s.get_if<float>()->data());  // borrowed, not copied

  const CpuStorage empty = storage_of<float>({});
  auto e = ok(cpu_storage_as_slice<float>(empty));
  EXPECT_TRUE(e.empty());
}

TEST(CpuStorageSliceTest, OtherTypesAreRefusedWithUnexpectedDType) {
  struct Case {
    CpuStorage storage;
    std::function<Result<void>(const CpuStorage&)> borrow;
    DType expected;
    DType got;
  };
  const auto as = [](auto tag) {
    using T = decltype(tag);
    return [](const CpuStorage& s) -> Result<void> {
      TRY(cpu_storage_as_slice<T>(s));
      return {};
    };
  };
  const std::vector<Case> cases = {
      {storage_of<uint8_t>({1, 2}), as(float{}), DType::F32, DType::U8},
      // One-byte types are distinct.
      {storage_of<f8e4m3>({f8e4m3::from_bits(0x38)}), as(uint8_t{}), DType::U8, DType::F8E4M3},
      {storage_of<uint8_t>({1}), as(f8e4m3{}), DType::F8E4M3, DType::U8},
      {CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(3)), as(uint8_t{}), DType::U8,
       DType::F4},
      {storage_of<int32_t>({1}), as(uint32_t{}), DType::U32, DType::I32},
  };
  for (const auto& c : cases) {
    auto r = c.borrow(c.storage);
    ASSERT_FALSE(r.has_value());
    const auto* p = err(r).get_if<Error::UnexpectedDType>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->msg, "unexpected dtype");
    EXPECT_EQ(p->expected, c.expected);
    EXPECT_EQ(p->got, c.got);
    EXPECT_EQ(err(r).message(), "unexpected dtype, expected: " + std::string(to_string(c.expected)) +
                                    ", got: " + std::string(to_string(c.got)));
  }
}

// ---- Unary dispatch ----

struct UnaryCase {
  std::string what;
  std::function<Result<CpuStorage>(const CpuStorage&, const Layout&)> run;
  CpuStorage input;
  std::optional<CpuStorage> expected;  // absent: refused
};

template <class Op>
std::function<Result<CpuStorage>(const CpuStorage&, const Layout&)> unary() {
  return [](const CpuStorage& s, const Layout& l) { return s.unary_impl<Op>(l); };
}

TEST(CpuElementwiseTest, UnaryRoutingOnIntegerAndSmallFloatTypes) {
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  const std::vector<UnaryCase> cases = {
      {"abs u8 copies", unary<Abs>(), storage_of<uint8_t>({0, 7, 255}),
       storage_of<uint8_t>({0, 7, 255})},
      {"abs u32 copies", unary<Abs>(), storage_of<uint32_t>({0, 4000000000u}),
       storage_of<uint32_t>({0, 4000000000u})},
      {"abs i32 computes, minimum wraps", unary<Abs>(), storage_of<int32_t>({-3, 4, kMin32}),
       storage_of<int32_t>({3, 4, kMin32})},
      {"relu i16", unary<Relu>(), storage_of<int16_t>({-2, 0, 3}), storage_of<int16_t>({0, 0, 3})},
      {"relu u8 copies", unary<Relu>(), storage_of<uint8_t>({0, 200}),
       storage_of<uint8_t>({0, 200})},
      {"ceil i64 copies", unary<Ceil>(), storage_of<int64_t>({-5, 9}), storage_of<int64_t>({-5, 9})},
      {"floor i16 copies", unary<Floor>(), storage_of<int16_t>({-5, 9}),
       storage_of<int16_t>({-5, 9})},
      {"round u32 copies", unary<Round>(), storage_of<uint32_t>({5}), storage_of<uint32_t>({5})},
      {"sign u8", unary<Sign>(), storage_of<uint8_t>({0, 5}), storage_of<uint8_t>({0, 1})},
      {"sign i64", unary<Sign>(), storage_of<int64_t>({-9, 0, 9}),
       storage_of<int64_t>({-1, 0, 1})},
      {"erf i32 gives zeros", unary<Erf>(), storage_of<int32_t>({-3, 1, 7}),
       storage_of<int32_t>({0, 0, 0})},
      {"gelu u8 gives zeros", unary<Gelu>(), storage_of<uint8_t>({3}), storage_of<uint8_t>({0})},
      {"gelu_erf u32 gives zeros", unary<GeluErf>(), storage_of<uint32_t>({3}),
       storage_of<uint32_t>({0})},
      {"silu i16 gives zeros", unary<Silu>(), storage_of<int16_t>({3}), storage_of<int16_t>({0})},
      {"exp i32 refused", unary<Exp>(), storage_of<int32_t>({1}), std::nullopt},
      {"exp u32 refused", unary<Exp>(), storage_of<uint32_t>({1}), std::nullopt},
      {"log u8 refused", unary<Log>(), storage_of<uint8_t>({1}), std::nullopt},
      {"sin i16 refused", unary<Sin>(), storage_of<int16_t>({1}), std::nullopt},
      {"cos i64 refused", unary<Cos>(), storage_of<int64_t>({1}), std::nullopt},
      {"tanh i32 refused", unary<Tanh>(), storage_of<int32_t>({1}), std::nullopt},
      {"neg i32 refused", unary<Neg>(), storage_of<int32_t>({1}), std::nullopt},
      {"sqr u32 refused", unary<Sqr>(), storage_of<uint32_t>({1}), std::nullopt},
      {"sqrt i64 refused", unary<Sqrt>(), storage_of<int64_t>({1}), std::nullopt},
      {"recip u8 refused", unary<Recip>(), storage_of<uint8_t>({1}), std::nullopt},
      // F8E4M3 computes through f32 with its scalar function: 1.0 -> exp = 2.71875 (0x45).
      {"exp f8e4m3", unary<Exp>(), storage_of<f8e4m3>({f8e4m3::from_bits(0x38)}),
       storage_of<f8e4m3>({f8e4m3::from_f32(std::exp(1.0f))})},
      {"neg f8e4m3", unary<Neg>(), storage_of<f8e4m3>({f8e4m3::from_bits(0x38)}),
       storage_of<f8e4m3>({f8e4m3::from_bits(0xB8)})},
      {"neg bf16", unary<Neg>(), storage_of<bf16>({bf16::from_f32(1.5f)}),
       storage_of<bf16>({bf16::from_f32(-1.5f)})},
      {"sqr f16", unary<Sqr>(), storage_of<f16>({f16::from_f32(3.0f)}),
       storage_of<f16>({f16::from_f32(9.0f)})},
      {"abs f64", unary<Abs>(), storage_of<double>({-2.5}), storage_of<double>({2.5})},
      {"relu f32", unary<Relu>(), storage_of<float>({-1.0f, 2.0f}),
       storage_of<float>({0.0f, 2.0f})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Layout l = contiguous({c.input.len()});
    auto r = c.run(c.input, l);
    if (c.expected) {
      EXPECT_TRUE(same_bytes(ok(r), *c.expected));
    } else {
      ASSERT_FALSE(r.has_value());
      const auto* p = err(r).get_if<Error::UnsupportedDTypeForOp>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->dtype, c.input.dtype());
      EXPECT_EQ(p->op, "unary");
      EXPECT_EQ(err(r).message(),
                "unsupported dtype " + std::string(to_string(c.input.dtype())) + " for op unary");
    }
  }
}

TEST(CpuElementwiseTest, UnaryOnStorageOnlyTypesIsRefused) {
  for (DType d : {DType::F6E2M3, DType::F6E3M2, DType::F4, DType::F8E8M0}) {
    const CpuStorage s = CpuStorage::from_packed_bytes(d, Vec<uint8_t>(4));
    for (const auto& run : {unary<Abs>(), unary<Exp>(), unary<Ceil>(), unary<Erf>()}) {
      auto r = run(s, contiguous({4}));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(err(r).message(), "unsupported dtype " + std::string(to_string(d)) + " for op unary");
    }
  }
}

TEST(CpuElementwiseTest, ZeroElementsGiveAnEmptyArrayOfTheSameType) {
  const Layout l = contiguous({0, 5});
  const std::vector<CpuStorage> inputs = {
      storage_of<uint8_t>({}), storage_of<uint32_t>({}), storage_of<int16_t>({}),
      storage_of<int32_t>({}), storage_of<int64_t>({}), storage_of<bf16>({}),
      storage_of<f16>({}),     storage_of<float>({}),    storage_of<double>({}),
      storage_of<f8e4m3>({})};
  const auto before = dispatches();
  for (const auto& s : inputs) {
    SCOPED_TRACE(std::string(to_string(s.dtype())));
    for (const auto& run : {unary<Abs>(), unary<Ceil>(), unary<Sign>(), unary<Erf>()}) {
      auto r = ok(run(s, l));
      EXPECT_EQ(r.dtype(), s.dtype());
      EXPECT_EQ(r.len(), 0u);
    }
    auto b = ok(s.binary_impl<Add>(s, l, l));
    EXPECT_EQ(b.dtype(), s.dtype());
    EXPECT_EQ(b.len(), 0u);
  }
  EXPECT_EQ(dispatches(), before);
}

// The chunks a unary driver hands to the slice function: (start, length),
// positions relative to the first element of the run.
struct ChunkLog {
  std::mutex m;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
};

TEST(CpuElementwiseTest, UnaryParallelRuleSplitsLargeContiguousRunsIntoFixedChunks) {
  struct Case {
    std::size_t n;
    bool pooled;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  };
  const std::vector<Case> cases = {
      {65535, false, {{0, 65535}}},
      {65536, true, {{0, 16384}, {16384, 16384}, {32768, 16384}, {49152, 16384}}},
      {65537, true, {{0, 16384}, {16384, 16384}, {32768, 16384}, {49152, 16384}, {65536, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // A view with a start offset, so the chunks are positioned inside the run.
    const std::size_t offset = 3;
    std::vector<float> data = iota_f32(c.n + offset);
    const Layout l = Layout::contiguous_with_offset(Shape(c.n), offset);
    const float* run = data.data() + offset;
    ChunkLog log;
    const auto before = dispatches();
    Vec<float> out = unary_map_vec_par(
        std::span<const float>(data), l, [](float v) { return v * 2.0f; },
        [&](std::span<const float> in, std::span<float> o) {
          {
            std::lock_guard<std::mutex> g(log.m);
            log.chunks.emplace_back(static_cast<std::size_t>(in.data() - run), in.size());
          }
          for (std::size_t i = 0; i < in.size(); ++i) o[i] = in[i] * 2.0f;
        });
    EXPECT_EQ(dispatches() - before, c.pooled ? 1u : 0u);
    std::sort(log.chunks.begin(), log.chunks.end());
    EXPECT_EQ(log.chunks, c.chunks);
    ASSERT_EQ(out.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(out[i], run[i] * 2.0f) << i;
  }
}

TEST(CpuElementwiseTest, UnaryPooledAndSerialRoadsAgree) {
  const std::size_t n = 100000;
  const std::vector<float> data = iota_f32(n, -100.0f);
  const CpuStorage s = storage_of(data);
  const auto before = dispatches();
  auto pooled = ok(s.unary_impl<Silu>(contiguous({n})));
  EXPECT_EQ(dispatches() - before, 1u);
  // The serial scalar walk over the same elements.
  Vec<float> serial = unary_map(std::span<const float>(data), contiguous({n}),
                                [](float v) { return Silu::f32(v); });
  const auto got = values_of<float>(pooled);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(serial[i])) << i;
  }
}

TEST(CpuElementwiseTest, NonContiguousLargeViewsRunSeriallyWithTheContiguousValues) {
  const std::size_t rows = 1024, cols = 1536;
  const std::vector<float> data = iota_f32(rows * cols, -50.0f);
  const CpuStorage s = storage_of(data);
  auto t = ok(contiguous({rows, cols}).transpose(0, 1));
  const auto before = dispatches();
  auto r = ok(s.unary_impl<Exp>(t));
  EXPECT_EQ(dispatches(), before);
  const auto got = values_of<float>(r);
  ASSERT_EQ(got.size(), rows * cols);
  for (std::size_t j = 0; j < cols; j += 97) {
    for (std::size_t i = 0; i < rows; i += 31) {
      ASSERT_EQ(got[j * rows + i], std::exp(data[i * cols + j]));
    }
  }
}

TEST(CpuElementwiseTest, UnaryWalksEveryBlockForm) {
  // 4 x 3 x 2 elements 0..23.
  std::vector<double> data(24);
  std::iota(data.begin(), data.end(), 0.0);
  const CpuStorage s = storage_of(data);
  const Layout base = contiguous({4, 3, 2});
  struct Case {
    std::string what;
    Layout layout;
    std::vector<double> expected;  // the view's elements, negated
  };
  const std::vector<Case> cases = {
      // Blocks of 4 along one outer dimension (narrowed on the middle dim).
      {"narrowed middle", ok(base.narrow(1, 1, 2)),
       {-2, -3, -4, -5, -8, -9, -10, -11, -14, -15, -16, -17, -20, -21, -22, -23}},
      // Single elements by index (transposed last two dims).
      {"transposed", ok(ok(base.narrow(0, 0, 2)).transpose(1, 2)),
       {-0, -2, -4, -1, -3, -5, -6, -8, -10, -7, -9, -11}},
      // Blocks of 2 by index (two outer dims that do not fuse).
      {"narrowed and transposed", ok(ok(base.narrow(1, 0, 2)).transpose(0, 1)),
       {-0, -1, -6, -7, -12, -13, -18, -19, -2, -3, -8, -9, -14, -15, -20, -21}},
      // One element per block along one dimension.
      {"column", ok(contiguous({12, 2}).narrow(1, 1, 1)),
       {-1, -3, -5, -7, -9, -11, -13, -15, -17, -19, -21, -23}},
      {"rank 0", Layout(Shape(), {}, 5), {-5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ok(s.unary_impl<Neg>(c.layout));
    EXPECT_EQ(values_of<double>(r), c.expected);
    // The integer scalar road walks the same forms.
    std::vector<int64_t> ints(data.begin(), data.end());
    auto ri = ok(storage_of(ints).unary_impl<Sign>(c.layout));
    std::vector<int64_t> signs;
    for (double e : c.expected) signs.push_back(e < 0 ? 1 : 0);
    EXPECT_EQ(values_of<int64_t>(ri), signs);
  }
}

// ---- Binary dispatch ----

TEST(CpuElementwiseTest, BinaryMismatchNamesTheOperation) {
  const CpuStorage f32 = storage_of<float>({1.0f});
  const CpuStorage f16s = storage_of<f16>({f16::from_f32(1.0f)});
  const CpuStorage f6a = CpuStorage::from_packed_bytes(DType::F6E2M3, Vec<uint8_t>(1));
  const CpuStorage f6b = CpuStorage::from_packed_bytes(DType::F6E2M3, Vec<uint8_t>(1));
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(1));
  const Layout l = contiguous({1});
  using Run = std::function<Result<CpuStorage>(const CpuStorage&, const CpuStorage&)>;
  const auto bin = [&](auto tag) -> Run {
    using Op = decltype(tag);
    return [&](const CpuStorage& a, const CpuStorage& b) { return a.binary_impl<Op>(b, l, l); };
  };
  struct Case {
    Run run;
    const CpuStorage* lhs;
    const CpuStorage* rhs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {bin(Add{}), &f6a, &f6b, "dtype mismatch in add, lhs: F6E2M3, rhs: F6E2M3"},
      {bin(Add{}), &f4, &f4, "dtype mismatch in add, lhs: F4, rhs: F4"},
      {bin(Sub{}), &f32, &f16s, "dtype mismatch in sub, lhs: F32, rhs: F16"},
      {bin(Mul{}), &f16s, &f32, "dtype mismatch in mul, lhs: F16, rhs: F32"},
      {bin(Div{}), &f4, &f32, "dtype mismatch in div, lhs: F4, rhs: F32"},
      {bin(Maximum{}), &f32, &f4, "dtype mismatch in maximum, lhs: F32, rhs: F4"},
      {bin(Minimum{}), &f6a, &f32, "dtype mismatch in minimum, lhs: F6E2M3, rhs: F32"},
  };
  for (const auto& c : cases) {
    auto r = c.run(*c.lhs, *c.rhs);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(err(r).get_if<Error::BinaryDTypeMismatch>(), nullptr);
    EXPECT_EQ(err(r).message(), c.text);
  }
}

TEST(CpuElementwiseTest, BinaryBroadcastCasesKeepTheLeftOperandOnTheLeft) {
  const Layout full = contiguous({2, 3});
  const CpuStorage lhs = storage_of<float>({1, 2, 3, 4, 5, 6});
  struct Case {
    std::string what;
    CpuStorage lhs;
    Layout lhs_l;
    CpuStorage rhs;
    Layout rhs_l;
    bool div;
    std::vector<float> expected;
  };
  const Layout scalar4 = ok(contiguous({1}).broadcast_as(Shape{4}));
  const std::vector<Case> cases = {
      {"repeated left value, sub", storage_of<float>({10}), scalar4, storage_of<float>({1, 2, 4, 5}),
       contiguous({4}), false, {9, 8, 6, 5}},
      {"repeated left value, div", storage_of<float>({10}), scalar4, storage_of<float>({1, 2, 4, 5}),
       contiguous({4}), true, {10, 5, 2.5f, 2}},
      {"repeated right value, sub", storage_of<float>({1, 2, 4, 5}), contiguous({4}),
       storage_of<float>({10}), scalar4, false, {-9, -8, -6, -5}},
      {"row broadcast", lhs, full, storage_of<float>({10, 20, 30}),
       ok(contiguous({3}).broadcast_as(Shape{2, 3})), false, {-9, -18, -27, -6, -15, -24}},
      {"column broadcast", lhs, full, storage_of<float>({10, 20}),
       ok(contiguous({2, 1}).broadcast_as(Shape{2, 3})), false, {-9, -8, -7, -16, -15, -14}},
      {"transposed right", lhs, full, storage_of<float>({10, 20, 30, 40, 50, 60}),
       ok(contiguous({3, 2}).transpose(0, 1)), false, {-9, -28, -47, -16, -35, -54}},
      {"both repeated", storage_of<float>({7}), ok(contiguous({1}).broadcast_as(Shape{2, 3})),
       storage_of<float>({2}), ok(contiguous({1}).broadcast_as(Shape{2, 3})), false,
       {5, 5, 5, 5, 5, 5}},
      {"rank 0 with offsets", storage_of<float>({0, 9}), Layout(Shape(), {}, 1),
       storage_of<float>({4, 0, 0}), Layout(Shape(), {}, 0), false, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ok(c.div ? c.lhs.binary_impl<Div>(c.rhs, c.lhs_l, c.rhs_l)
                      : c.lhs.binary_impl<Sub>(c.rhs, c.lhs_l, c.rhs_l));
    EXPECT_EQ(values_of<float>(r), c.expected);
    // U8 (serial vectorised walk) and F8E4M3 (scalar walk) give the same
    // values where they are representable.
    if (!c.div && std::all_of(c.expected.begin(), c.expected.end(), [](float v) { return v >= 0; })) {
      const auto to_u8 = [](const CpuStorage& s) {
        std::vector<uint8_t> v;
        for (float f : values_of<float>(s)) v.push_back(static_cast<uint8_t>(f));
        return storage_of(v);
      };
      auto ru = ok(to_u8(c.lhs).binary_impl<Sub>(to_u8(c.rhs), c.lhs_l, c.rhs_l));
      std::vector<uint8_t> expected_u8(c.expected.begin(), c.expected.end());
      EXPECT_EQ(values_of<uint8_t>(ru), expected_u8);
    }
  }
}

TEST(CpuElementwiseTest, BinaryPoolUseFollowsTypeAndLayout) {
  const std::size_t n = 100000;
  const Layout l = contiguous({n});
  const std::vector<float> a = iota_f32(n, 1.0f);
  const std::vector<float> b = iota_f32(n, 3.0f);
  struct Case {
    std::string what;
    CpuStorage lhs, rhs;
    Layout lhs_l, rhs_l;
    bool pooled;
  };
  std::vector<uint8_t> bytes(n, 3);
  std::vector<f8e4m3> f8(n, f8e4m3::from_bits(0x38));
  const std::vector<Case> cases = {
      {"f32 contiguous", storage_of(a), storage_of(b), l, l, true},
      {"i64 contiguous", storage_of(std::vector<int64_t>(n, 5)),
       storage_of(std::vector<int64_t>(n, 2)), l, l, true},
      {"f32 broadcast rhs", storage_of(a), storage_of<float>({2.0f}), l,
       ok(contiguous({1}).broadcast_as(Shape(n))), false},
      {"u8 contiguous", storage_of(bytes), storage_of(bytes), l, l, false},
      {"f8e4m3 contiguous", storage_of(f8), storage_of(f8), l, l, false},
      {"f32 65535", storage_of(a), storage_of(b), contiguous({65535}), contiguous({65535}), false},
      {"f32 65536 with start offsets", storage_of(a), storage_of(b),
       Layout::contiguous_with_offset(Shape(65536), 100), Layout::contiguous_with_offset(Shape(65536), 7),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = dispatches();
    auto r = ok(c.lhs.binary_impl<Mul>(c.rhs, c.lhs_l, c.rhs_l));
    EXPECT_EQ(dispatches() - before, c.pooled ? 1u : 0u);
    EXPECT_EQ(r.len(), c.lhs_l.shape().elem_count());
  }
}

TEST(CpuElementwiseTest, BinaryPooledAndSerialRoadsAgree) {
  const std::size_t n = 100000;
  const Layout l = Layout::contiguous_with_offset(Shape(n), 5);
  std::vector<float> a = iota_f32(n + 5, -7.0f);
  std::vector<float> b = iota_f32(n + 5, 0.5f);
  std::vector<int32_t> ia(n + 5), ib(n + 5);
  for (std::size_t i = 0; i < n + 5; ++i) {
    ia[i] = static_cast<int32_t>(i * 2654435761u);
    ib[i] = static_cast<int32_t>(i % 7) - 3;  // includes zeros and -1
  }
  ia[10] = std::numeric_limits<int32_t>::min();
  ib[10] = -1;
  const auto check = [&](auto tag, const auto& x, const auto& y) {
    using Op = decltype(tag);
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    auto pooled = ok(storage_of(x).template binary_impl<Op>(storage_of(y), l, l));
    Vec<T> serial = binary_map(l, l, std::span<const T>(x), std::span<const T>(y),
                               [](T p, T q) { return binary_scalar<Op>(p, q); });
    const auto got = values_of<T>(pooled);
    ASSERT_EQ(got.size(), serial.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), serial.begin(), [](T p, T q) {
      return std::memcmp(&p, &q, sizeof(T)) == 0;
    }));
  };
  check(Add{}, a, b);
  check(Div{}, a, b);
  check(Maximum{}, a, b);
  check(Minimum{}, b, a);
  check(Sub{}, ia, ib);
  check(Mul{}, ia, ib);  // wrapping products, on pool workers
}

TEST(CpuElementwiseTest, OutputsTooLargeForTheAddressSpaceAreRefused) {
  const CpuStorage one = storage_of<float>({2.0f});
  const std::size_t big = std::size_t{1} << 32;
  // The element count wraps to 0 in 64 bits; then a count whose bytes overflow.
  for (const Shape& shape : {Shape{big, big}, Shape{big / 2, big / 2}}) {
    const Layout l = ok(contiguous({1}).broadcast_as(shape));
    const std::string text = ": shape " + to_string(shape) + " is too large to allocate";
    auto u = one.unary_impl<Exp>(l);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(err(u).message(), "exp" + text);
    auto b = one.binary_impl<Add>(one, l, l);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(err(b).message(), "add" + text);
  }
  // Called directly, a driver treats it as the broken invariant it is.
  const std::vector<float> v = {1.0f};
  EXPECT_THROW(
      (void)unary_map(std::span<const float>(v), ok(contiguous({1}).broadcast_as(Shape{big, big})),
                      [](float x) { return x; }),
      Panic);
}

// ---- Operation descriptors ----

TEST(CpuOpTest, IntegerArithmeticWrapsAndDivisionIsDefinedEverywhere) {
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Add::i32(2147483647, 1), kMin32);
  EXPECT_EQ(Sub::i32(kMin32, 1), 2147483647);
  EXPECT_EQ(Add::i16(32767, 1), -32768);
  EXPECT_EQ(Mul::i16(256, 256), 0);
  EXPECT_EQ(Mul::i16(200, 200), -25536);
  EXPECT_EQ(Mul::i16(-32768, -1), -32768);
  EXPECT_EQ(Sub::u32(0, 1), 4294967295u);
  EXPECT_EQ(Mul::u32(65536, 65536), 0u);
  EXPECT_EQ(Add::i64(9223372036854775807, 1), kMin64);
  EXPECT_EQ(Mul::i64(4611686018427387904, 2), kMin64);
  EXPECT_EQ(Mul::u8(16, 17), 16);
  EXPECT_EQ(Sub::u8(0, 1), 255);
  EXPECT_EQ(Div::i32(-7, 2), -3);
  EXPECT_EQ(Div::i32(7, -2), -3);
  EXPECT_EQ(Div::i32(-7, -2), 3);
  EXPECT_EQ(Div::u32(4294967295u, 2), 2147483647u);
  EXPECT_EQ(Div::i16(-32768, 2), -16384);
  // No value exists for these; they must give a defined one, not stop the process.
  EXPECT_EQ(Div::i32(5, 0), 0);
  EXPECT_EQ(Div::u8(5, 0), 0);
  EXPECT_EQ(Div::u32(5, 0), 0u);
  EXPECT_EQ(Div::i16(-32768, -1), -32768);
  EXPECT_EQ(Div::i32(kMin32, -1), kMin32);
  EXPECT_EQ(Div::i64(kMin64, -1), kMin64);
  EXPECT_EQ(Recip::i32(0), 0);
  EXPECT_EQ(Maximum::i16(-3, 2), 2);
  EXPECT_EQ(Minimum::u32(7, 3), 3u);
}

TEST(CpuOpTest, NarrowFloatsComputeThroughF32) {
  const bf16 x = bf16::from_f32(1.5f);
  EXPECT_EQ(Exp::bf16(x).bits, bf16::from_f32(std::exp(1.5f)).bits);
  EXPECT_EQ(Div::f16(f16::from_f32(1.0f), f16::from_f32(3.0f)).bits,
            f16::from_f32(1.0f / 3.0f).bits);
  EXPECT_EQ(Add::f8e4m3(f8e4m3::from_f32(448.0f), f8e4m3::from_f32(448.0f)).bits, 0x7E);
  EXPECT_TRUE(std::isinf(Div::f32(1.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(Div::f64(0.0, 0.0)));
}

// Every slice function gives, element for element, the bits of its scalar function.
template <class Op, class T>
void expect_unary_slices_match(const std::vector<T>& xs) {
  std::vector<T> ys(xs.size());
  unary_vec<Op>(std::span<const T>(xs), std::span<T>(ys));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const T want = unary_scalar<Op>(xs[i]);
    EXPECT_EQ(std::memcmp(&ys[i], &want, sizeof(T)), 0) << Op::NAME << " at " << i;
  }
}

template <class Op>
void expect_unary_op_slices_match() {
  const std::vector<float> f = {-3.5f, -1.0f, -0.0f, 0.0f, 0.3f, 1.0f, 2.5f, 100.0f, NAN, INFINITY};
  std::vector<double> d(f.begin(), f.end());
  std::vector<bf16> b;
  std::vector<f16> h;
  for (float v : f) {
    b.push_back(bf16::from_f32(v));
    h.push_back(f16::from_f32(v));
  }
  expect_unary_slices_match<Op>(f);
  expect_unary_slices_match<Op>(d);
  expect_unary_slices_match<Op>(b);
  expect_unary_slices_match<Op>(h);
}

TEST(CpuOpTest, UnarySliceFunctionsMatchTheScalarFunctions) {
  expect_unary_op_slices_match<Abs>();
  expect_unary_op_slices_match<Cos>();
  expect_unary_op_slices_match<Erf>();
  expect_unary_op_slices_match<Exp>();
  expect_unary_op_slices_match<Log>();
  expect_unary_op_slices_match<Neg>();
  expect_unary_op_slices_match<Sin>();
  expect_unary_op_slices_match<Sqr>();
  expect_unary_op_slices_match<Ceil>();
  expect_unary_op_slices_match<Gelu>();
  expect_unary_op_slices_match<Relu>();
  expect_unary_op_slices_match<Sign>();
  expect_unary_op_slices_match<Silu>();
  expect_unary_op_slices_match<Sqrt>();
  expect_unary_op_slices_match<Tanh>();
  expect_unary_op_slices_match<Floor>();
  expect_unary_op_slices_match<Recip>();
  expect_unary_op_slices_match<Round>();
  expect_unary_op_slices_match<GeluErf>();
}

template <class Op, class T>
void expect_binary_slices_match(const std::vector<T>& xs, const std::vector<T>& ys) {
  std::vector<T> out(xs.size()), out_s(xs.size());
  binary_vec<Op>(std::span<const T>(xs), std::span<const T>(ys), std::span<T>(out));
  binary_scalar_vec<Op>(std::span<const T>(xs), ys[1], std::span<T>(out_s));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const T want = binary_scalar<Op>(xs[i], ys[i]);
    const T want_s = binary_scalar<Op>(xs[i], ys[1]);
    EXPECT_EQ(std::memcmp(&out[i], &want, sizeof(T)), 0) << Op::NAME << " at " << i;
    EXPECT_EQ(std::memcmp(&out_s[i], &want_s, sizeof(T)), 0) << Op::NAME << " at " << i;
  }
}

template <class Op>
void expect_binary_op_slices_match() {
  const std::vector<float> f = {-3.5f, 0.0f, 2.0f, NAN, 7.25f};
  const std::vector<float> g = {2.0f, 0.0f, -1.0f, 1.0f, 0.5f};
  const auto conv = [](const std::vector<float>& v, auto make) {
    std::vector<decltype(make(0.0f))> out;
    for (float x : v) out.push_back(make(x));
    return out;
  };
  expect_binary_slices_match<Op>(f, g);
  expect_binary_slices_match<Op>(conv(f, [](float x) { return double{x}; }),
                                 conv(g, [](float x) { return double{x}; }));
  expect_binary_slices_match<Op>(conv(f, bf16::from_f32), conv(g, bf16::from_f32));
  expect_binary_slices_match<Op>(conv(f, f16::from_f32), conv(g, f16::from_f32));
  expect_binary_slices_match<Op>(std::vector<uint8_t>{0, 5, 200, 255, 9},
                                 std::vector<uint8_t>{3, 0, 100, 2, 9});
  expect_binary_slices_match<Op>(std::vector<uint32_t>{0, 5, 4000000000u, 1, 9},
                                 std::vector<uint32_t>{3, 0, 7, 2, 9});
  expect_binary_slices_match<Op>(std::vector<int16_t>{-32768, 5, 200, -1, 9},
                                 std::vector<int16_t>{-1, 0, 100, 2, 9});
  expect_binary_slices_match<Op>(std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 5, 7},
                                 std::vector<int32_t>{-1, -1, 0});
  expect_binary_slices_match<Op>(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 5, 7},
                                 std::vector<int64_t>{-1, 0, 3});
}

TEST(CpuOpTest, BinarySliceFunctionsMatchTheScalarFunctions) {
  expect_binary_op_slices_match<Add>();
  expect_binary_op_slices_match<Sub>();
  expect_binary_op_slices_match<Mul>();
  expect_binary_op_slices_match<Div>();
  expect_binary_op_slices_match<Maximum>();
  expect_binary_op_slices_match<Minimum>();
}

// ---- elu ----

TEST(CpuEluTest, SixteenBitEluRoundsEachStep) {
  const bf16 one = bf16::from_f32(1.0f);
  EXPECT_EQ(cpu_backend::elu(bf16::from_bits(0x8000), one).bits, 0x0000);  // -0 -> +0
  EXPECT_EQ(cpu_backend::elu(bf16::from_f32(-1.0f), one).to_f32(), -0.6328125f);
  EXPECT_EQ(cpu_backend::elu(bf16::from_f32(2.0f), one).to_f32(), 2.0f);
  EXPECT_EQ(cpu_backend::elu(bf16::from_f32(-1.0f), bf16::from_f32(0.5f)).to_f32(),
            0.5f * -0.6328125f);
  // A NaN with its sign bit set takes the negative road and stays a quiet NaN.
  const bf16 neg_nan = cpu_backend::elu(bf16::from_bits(0xFFC1), one);
  EXPECT_TRUE(std::isnan(neg_nan.to_f32()));
  // A NaN with a clear sign bit is returned as it is.
  EXPECT_EQ(cpu_backend::elu(bf16::from_bits(0x7FC1), one).bits, 0x7FC1);

  const f16 h1 = f16::from_f32(1.0f);
  const f16 e = f16::from_f32(std::exp(-1.0f));
  const f16 d = f16::from_f32(e.to_f32() - 1.0f);
  EXPECT_EQ(cpu_backend::elu(f16::from_f32(-1.0f), h1).bits, d.bits);
  EXPECT_EQ(cpu_backend::elu(f16::from_bits(0x8000), h1).bits, 0x0000);
  EXPECT_EQ(cpu_backend::elu(f16::from_f32(3.0f), h1).bits, f16::from_f32(3.0f).bits);
}

// ---- Element-type dispatch interfaces ----

struct Doubler : Map1<Doubler> {
  static constexpr std::string_view NAME = "doubler";
  template <class T>
  Result<Vec<T>> f(std::span<const T> vs, const Layout& l) const {
    return unary_map(vs, l, [](T v) { return binary_scalar<Add>(v, v); });
  }
};

struct CountNonZero : Map1Any<CountNonZero> {
  static constexpr std::string_view NAME = "count_non_zero";
  template <class T>
  Result<CpuStorage> f(std::span<const T> vs, const Layout& l) const {
    Vec<uint32_t> out(1);
    out[0] = 0;
    const Vec<uint8_t> flags = unary_map(vs, l, [](T v) -> uint8_t {
      T zero;
      std::memset(&zero, 0, sizeof zero);
      return std::memcmp(&v, &zero, sizeof v) != 0;
    });
    for (uint8_t b : flags) out[0] += b;
    return CpuStorage::from_vec<uint32_t>(std::move(out));
  }
};

struct PairSub : Map2<PairSub> {
  static constexpr std::string_view NAME = "pair_sub";
  template <class T>
  Result<Vec<T>> f(std::span<const T> a, const Layout& al, std::span<const T> b,
                   const Layout& bl) const {
    if (al.shape().elem_count() > 3) return tl::unexpected(Error::msg("too long"));
    return binary_map(al, bl, a, b, [](T x, T y) { return binary_scalar<Sub>(x, y); });
  }
};

struct Less : Map2U8<Less> {
  static constexpr std::string_view NAME = "cmp";
  template <class T>
  Result<Vec<uint8_t>> f(std::span<const T> a, const Layout& al, std::span<const T> b,
                         const Layout& bl) const {
    return binary_map(al, bl, a, b, [](T x, T y) -> uint8_t {
      if constexpr (std::is_arithmetic_v<T>) {
        return x < y;
      } else {
        return x.to_f32() < y.to_f32();
      }
    });
  }
};

TEST(CpuMapTest, MapsApplyThePerTypeFunctionAndWrapTheResult) {
  const Layout l = contiguous({3});
  auto d = ok(Doubler{}.map(storage_of<int16_t>({1, -2, 300}), l));
  EXPECT_EQ(values_of<int16_t>(d), (std::vector<int16_t>{2, -4, 600}));

  auto c = ok(CountNonZero{}.map(
      storage_of<bf16>({bf16::from_f32(0), bf16::from_f32(2), bf16::from_f32(3)}), l));
  EXPECT_EQ(c.dtype(), DType::U32);
  EXPECT_EQ(values_of<uint32_t>(c), std::vector<uint32_t>{2});

  auto s = ok(PairSub{}.map(storage_of<double>({5, 6, 7}), l, storage_of<double>({1, 1, 1}), l));
  EXPECT_EQ(values_of<double>(s), (std::vector<double>{4, 5, 6}));

  // The implementer's own error comes back unchanged.
  const Layout l4 = contiguous({4});
  auto e = PairSub{}.map(storage_of<double>({1, 2, 3, 4}), l4, storage_of<double>({1, 2, 3, 4}), l4);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(err(e).message(), "too long");

  auto m = ok(Less{}.map(storage_of<float>({1, 5, 3}), l, storage_of<float>({2, 2, 3}), l));
  EXPECT_EQ(m.dtype(), DType::U8);
  EXPECT_EQ(values_of<uint8_t>(m), (std::vector<uint8_t>{1, 0, 0}));
}

TEST(CpuMapTest, StorageOnlyAndMismatchedOperandsAreRefused) {
  const Layout l = contiguous({2});
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(2));
  const CpuStorage f8e8 = CpuStorage::from_packed_bytes(DType::F8E8M0, Vec<uint8_t>(2));
  const CpuStorage f32 = storage_of<float>({1, 2});
  const CpuStorage u8 = storage_of<uint8_t>({1, 2});

  auto a = Doubler{}.map(f4, l);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(err(a).message(), "unsupported dtype F4 for op map1");
  auto b = CountNonZero{}.map(f8e8, l);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(err(b).message(), "unsupported dtype F8E8M0 for op map1any");
  auto c = PairSub{}.map(f32, l, u8, l);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(err(c).message(), "dtype mismatch in pair_sub, lhs: F32, rhs: U8");
  auto d = PairSub{}.map(f4, l, f4, l);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(err(d).message(), "dtype mismatch in pair_sub, lhs: F4, rhs: F4");
  auto e = Less{}.map(f8e8, l, f8e8, l);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(err(e).message(), "dtype mismatch in cmp, lhs: F8E8M0, rhs: F8E8M0");
  auto f = Less{}.map(u8, l, f32, l);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(err(f).message(), "dtype mismatch in cmp, lhs: U8, rhs: F32");
}

TEST(CpuMapTest, DriversRefuseLayoutsOutsideTheirBuffer) {
  const std::vector<float> v = {1, 2, 3};
  EXPECT_THROW((void)unary_map(std::span<const float>(v), contiguous({4}), [](float x) { return x; }),
               Panic);
  EXPECT_THROW((void)binary_map(contiguous({3}), Layout::contiguous_with_offset(Shape(3), 1),
                                std::span<const float>(v), std::span<const float>(v),
                                [](float x, float y) { return x + y; }),
               Panic);
  EXPECT_TRUE(layout_in_bounds(contiguous({0, 1000}), 0));
  EXPECT_TRUE(layout_in_bounds(ok(contiguous({1}).broadcast_as(Shape{1000, 1000})), 1));
  EXPECT_FALSE(layout_in_bounds(Layout(Shape{3, 2}, {std::size_t(1) << 63, 1}, 0), 10));
  EXPECT_FALSE(layout_in_bounds(Layout(Shape{2, 2}, {1}, 0), 10));
}

}  // namespace
}  // namespace tessra_core
