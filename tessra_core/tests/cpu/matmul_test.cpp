#include "cpu/matmul.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu/gemm_f16.h"
#include "tessra_core/matmul_unexpected_striding.h"
#include "support/env.h"
#include "tessra_core/thread_pool.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;
using Bmnk = std::array<std::size_t, 4>;

// Errors carry a backtrace layer when TESSRA_BACKTRACE is on; look through it.
template <class R>
const Error& err(const R& r) {
  const Error* cur = &r.error();
  while (const auto* w = cur->get_if<Error::WithBacktrace>()) cur = &w->inner;
  return *cur;
}

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <class T>
double to_double(T v) {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    return v.to_f64();
  } else {
    return static_cast<double>(v);
  }
}

template <class T>
CpuStorage storage_of(const std::vector<double>& v) {
  Vec<T> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = WithDType<T>::from_f64(v[i]);
  return CpuStorage::from_vec(std::move(out));
}

template <class T>
std::vector<double> values_of(const CpuStorage& s) {
  const Vec<T>* v = s.get_if<T>();
  EXPECT_NE(v, nullptr);
  std::vector<double> out;
  if (v)
    for (T x : *v) out.push_back(to_double(x));
  return out;
}

std::size_t batch_count(const Layout& l) {
  std::size_t b = 1;
  for (std::size_t i = 0; i + 2 < l.rank(); ++i) b *= l.dims()[i];
  return b;
}

Bmnk bmnk_of(const Layout& lhs, const Layout& rhs) {
  const std::size_t r = lhs.rank();
  return {batch_count(lhs), lhs.dims()[r - 2], rhs.dims()[r - 1], lhs.dims()[r - 1]};
}

// Storage offset of the first element of batch s: s enumerates the batch
// indices in row-major order, each multiplied by its own stride.
std::size_t batch_offset(const Layout& l, std::size_t s) {
  std::size_t off = l.start_offset();
  for (std::size_t d = l.rank() - 2; d-- > 0;) {
    off += (s % l.dims()[d]) * l.stride()[d];
    s /= l.dims()[d];
  }
  return off;
}

// The product from its definition, in f64.
std::vector<double> reference(const std::vector<double>& lhs, const Layout& ll,
                              const std::vector<double>& rhs, const Layout& rl) {
  const auto [b, m, n, k] = bmnk_of(ll, rl);
  const std::size_t r = ll.rank();
  std::vector<double> out(b * m * n);
  for (std::size_t s = 0; s < b; ++s) {
    const std::size_t lo = batch_offset(ll, s), ro = batch_offset(rl, s);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0;
        for (std::size_t l = 0; l < k; ++l)
          acc += lhs[lo + i * ll.stride()[r - 2] + l * ll.stride()[r - 1]] *
                 rhs[ro + l * rl.stride()[r - 2] + j * rl.stride()[r - 1]];
        out[s * m * n + i * n + j] = acc;
      }
  }
  return out;
}

// Small integers: every product and sum is exact in each element type.
std::vector<double> small_ints(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-3, 3);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

struct LayoutCase {
  const char* name;
  Layout lhs;
  std::size_t lhs_len;
  Layout rhs;
  std::size_t rhs_len;
};

// b = 3 (or 2 x 3), m = 4, n = 5, k = 6 unless said otherwise.
std::vector<LayoutCase> layout_cases() {
  return {
      {"rank 2", Layout({4, 6}, {6, 1}, 0), 24, Layout({6, 5}, {5, 1}, 0), 30},
      {"rank 3 contiguous", Layout({3, 4, 6}, {24, 6, 1}, 0), 72, Layout({3, 6, 5}, {30, 5, 1}, 0),
       90},
      {"rank 3 rhs shared by all batches (one merged call)", Layout({3, 4, 6}, {24, 6, 1}, 0), 72,
       Layout({3, 6, 5}, {0, 5, 1}, 0), 30},
      {"transposed lhs, shared rhs", Layout({3, 4, 6}, {24, 1, 4}, 0), 72,
       Layout({3, 6, 5}, {0, 5, 1}, 0), 30},
      {"lhs shared by all batches", Layout({3, 4, 6}, {0, 6, 1}, 0), 24,
       Layout({3, 6, 5}, {30, 5, 1}, 0), 90},
      {"transposed rhs", Layout({3, 4, 6}, {24, 6, 1}, 0), 72, Layout({3, 6, 5}, {30, 1, 6}, 0),
       90},
      {"rhs rows broadcast (row stride 0)", Layout({3, 4, 6}, {24, 6, 1}, 0), 72,
       Layout({3, 6, 5}, {5, 0, 1}, 0), 15},
      {"lhs columns broadcast (column stride 0)", Layout({3, 4, 6}, {4, 1, 0}, 0), 12,
       Layout({3, 6, 5}, {30, 5, 1}, 0), 90},
      {"start offsets", Layout({3, 4, 6}, {24, 6, 1}, 7), 79, Layout({3, 6, 5}, {30, 5, 1}, 3),
       93},
      {"general strides", Layout({3, 4, 6}, {60, 12, 2}, 1), 181, Layout({3, 6, 5}, {70, 10, 2}, 0),
       210},
      {"rank 4 (1, H, m, k)", Layout({1, 3, 4, 6}, {100, 24, 6, 1}, 0), 72,
       Layout({1, 3, 6, 5}, {7, 30, 5, 1}, 0), 90},
      {"rank 4 (B, 1, m, k)", Layout({3, 1, 4, 6}, {24, 500, 6, 1}, 0), 72,
       Layout({3, 1, 6, 5}, {30, 9, 5, 1}, 0), 90},
      {"rank 4 contiguous", Layout({2, 3, 4, 6}, {72, 24, 6, 1}, 0), 144,
       Layout({2, 3, 6, 5}, {90, 30, 5, 1}, 0), 180},
      {"rank 4 both batch dims broadcast", Layout({2, 3, 4, 6}, {72, 24, 6, 1}, 0), 144,
       Layout({2, 3, 6, 5}, {0, 0, 5, 1}, 0), 30},
      {"m = 1", Layout({3, 1, 6}, {6, 6, 1}, 0), 18, Layout({3, 6, 5}, {30, 5, 1}, 0), 90},
      {"m = 1 with an odd row stride", Layout({3, 1, 6}, {6, 1000, 1}, 0), 18,
       Layout({3, 6, 5}, {0, 5, 1}, 0), 30},
      {"n = 1", Layout({3, 4, 6}, {24, 6, 1}, 0), 72, Layout({3, 6, 1}, {6, 1, 1}, 0), 18},
  };
}

template <class T>
class CpuMatmulTyped : public ::testing::Test {};
using FloatTypes = ::testing::Types<f16, float, double, bf16>;
TYPED_TEST_SUITE(CpuMatmulTyped, FloatTypes);

TYPED_TEST(CpuMatmulTyped, MatchesDefinitionOnEveryLayout) {
  using T = TypeParam;
  unsigned seed = 1;
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    const auto lhs = small_ints(c.lhs_len, seed++);
    const auto rhs = small_ints(c.rhs_len, seed++);
    const auto got =
        ok(storage_of<T>(lhs).matmul(storage_of<T>(rhs), bmnk_of(c.lhs, c.rhs), c.lhs, c.rhs));
    EXPECT_EQ(got.dtype(), WithDType<T>::ELEMENT_TYPE);
    EXPECT_EQ(values_of<T>(got), reference(lhs, c.lhs, rhs, c.rhs));
  }
}

TYPED_TEST(CpuMatmulTyped, ZeroSizedProductsReadNoOperand) {
  using T = TypeParam;
  const CpuStorage empty = storage_of<T>({});
  struct Case {
    const char* name;
    Layout lhs, rhs;
    Bmnk bmnk;
  };
  const std::vector<Case> cases = {
      {"b = 0", Layout({0, 4, 6}, {24, 6, 1}, 0), Layout({0, 6, 5}, {30, 5, 1}, 0), {0, 4, 5, 6}},
      {"m = 0", Layout({3, 0, 6}, {0, 6, 1}, 0), Layout({3, 6, 5}, {30, 5, 1}, 0), {3, 0, 5, 6}},
      {"n = 0", Layout({3, 4, 6}, {24, 6, 1}, 0), Layout({3, 6, 0}, {0, 0, 1}, 0), {3, 4, 0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ok(empty.matmul(empty, c.bmnk, c.lhs, c.rhs));
    EXPECT_EQ(got.dtype(), WithDType<T>::ELEMENT_TYPE);
    EXPECT_EQ(got.len(), 0u);
  }
  // k = 0: a sum over nothing is zero.
  const auto zeros = ok(empty.matmul(empty, {3, 4, 5, 0}, Layout({3, 4, 0}, {0, 0, 1}, 0),
                                     Layout({3, 0, 5}, {0, 5, 1}, 0)));
  EXPECT_EQ(values_of<T>(zeros), std::vector<double>(60, 0.0));
}

TYPED_TEST(CpuMatmulTyped, MergedBatchesEqualSeparateProducts) {
  using T = TypeParam;
  const Layout lhs_l({4, 3, 6}, {18, 6, 1}, 0);
  const Layout rhs_l({4, 6, 5}, {0, 5, 1}, 0);
  const auto lhs = storage_of<T>(small_ints(72, 11));
  const auto rhs = storage_of<T>(small_ints(30, 12));
  const auto merged = ok(lhs.matmul(rhs, {4, 3, 5, 6}, lhs_l, rhs_l));
  const auto all = values_of<T>(merged);
  for (std::size_t s = 0; s < 4; ++s) {
    const auto one = ok(
        lhs.matmul(rhs, {1, 3, 5, 6}, Layout({3, 6}, {6, 1}, s * 18), Layout({6, 5}, {5, 1}, 0)));
    const auto part = values_of<T>(one);
    EXPECT_EQ(std::vector<double>(all.begin() + s * 15, all.begin() + (s + 1) * 15), part)
        << "batch " << s;
  }
}

TYPED_TEST(CpuMatmulTyped, RefusesLayoutsOutsideTheContract) {
  using T = TypeParam;
  const auto buf = storage_of<T>(small_ints(6, 3));
  // Rank 1.
  auto r = buf.matmul(buf, {1, 1, 1, 6}, Layout({6}, {1}, 0), Layout({6}, {1}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).kind(), ErrorKind::UnexpectedRank);
  // Different ranks.
  r = buf.matmul(buf, {1, 2, 2, 3}, Layout({2, 3}, {3, 1}, 0), Layout({1, 3, 2}, {6, 2, 1}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).kind(), ErrorKind::UnexpectedRank);
  // A stride list shorter than the shape.
  r = buf.matmul(buf, {1, 2, 2, 3}, Layout({2, 3}, {1}, 0), Layout({3, 2}, {2, 1}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).kind(), ErrorKind::UnexpectedRank);
  // A start offset that pushes the lhs past its buffer.
  r = buf.matmul(buf, {1, 2, 2, 3}, Layout({2, 3}, {3, 1}, 4), Layout({3, 2}, {2, 1}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(),
            "matmul: lhs Layout { shape: [2, 3], stride: [3, 1], start_offset: 4 } with bmnk "
            "(1, 2, 2, 3) reaches past its buffer of 6 elements");
  // More batches than the rhs buffer holds.
  r = buf.matmul(buf, {2, 1, 2, 3}, Layout({2, 1, 3}, {0, 3, 1}, 0),
                 Layout({2, 3, 2}, {6, 2, 1}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).kind(), ErrorKind::Message);
  EXPECT_NE(err(r).message().find("matmul: rhs "), std::string::npos);
  // Strides that overflow when multiplied out.
  r = buf.matmul(buf, {1, 2, 2, 3}, Layout({2, 3}, {std::size_t(1) << 63, 1}, 0),
                 Layout({3, 2}, {2, 1}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).kind(), ErrorKind::Message);
}

TEST(CpuMatmul, BatchSkips) {
  struct Case {
    const char* name;
    Layout lhs, rhs;
    std::size_t a_skip, b_skip;
  };
  const std::vector<Case> cases = {
      {"rank 2: whole matrices", Layout({4, 6}, {1, 4}, 0), Layout({6, 5}, {1, 6}, 0), 24, 30},
      {"rank 3: batch strides", Layout({3, 4, 6}, {24, 6, 1}, 0), Layout({3, 6, 5}, {0, 5, 1}, 0),
       24, 0},
      {"rank 4 evenly spaced", Layout({2, 3, 4, 6}, {72, 24, 6, 1}, 0),
       Layout({2, 3, 6, 5}, {90, 30, 5, 1}, 0), 24, 30},
      {"rank 4 (1, H)", Layout({1, 3, 4, 6}, {100, 24, 6, 1}, 0),
       Layout({1, 3, 6, 5}, {7, 30, 5, 1}, 0), 24, 30},
      {"rank 4 (B, 1)", Layout({3, 1, 4, 6}, {24, 500, 6, 1}, 0),
       Layout({3, 1, 6, 5}, {30, 9, 5, 1}, 0), 24, 30},
      {"rank 4 broadcast batch dims", Layout({2, 3, 4, 6}, {0, 0, 6, 1}, 0),
       Layout({2, 3, 6, 5}, {0, 0, 5, 1}, 0), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MatMul op{bmnk_of(c.lhs, c.rhs)};
    const auto skips = ok(op.ab_skip(c.lhs, c.rhs));
    EXPECT_EQ(skips.first, c.a_skip);
    EXPECT_EQ(skips.second, c.b_skip);
  }
}

TEST(CpuMatmul, StridingErrors) {
  // Dim 1 narrowed from 5 to 3: the two batch dims are no longer evenly spaced.
  const Layout narrowed_lhs({2, 3, 4, 6}, {120, 24, 6, 1}, 0);
  const Layout lhs({2, 3, 4, 6}, {72, 24, 6, 1}, 0);
  const Layout rhs({2, 3, 6, 5}, {90, 30, 5, 1}, 0);
  const Layout narrowed_rhs({2, 3, 6, 5}, {150, 30, 5, 1}, 0);
  const auto lhs_s = storage_of<float>(small_ints(240, 1));
  const auto rhs_s = storage_of<float>(small_ints(300, 2));

  auto r = lhs_s.matmul(rhs_s, {6, 4, 5, 6}, narrowed_lhs, narrowed_rhs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(),
            "MatMulUnexpectedStriding { lhs_l: Layout { shape: [2, 3, 4, 6], stride: [120, 24, 6, "
            "1], start_offset: 0 }, rhs_l: Layout { shape: [2, 3, 6, 5], stride: [150, 30, 5, 1], "
            "start_offset: 0 }, bmnk: (6, 4, 5, 6), msg: \"non-contiguous lhs\" }");
  const auto* rec = err(r).get_if<MatMulUnexpectedStriding>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->lhs_l, narrowed_lhs);
  EXPECT_EQ(rec->rhs_l, narrowed_rhs);
  EXPECT_EQ(rec->bmnk, (Bmnk{6, 4, 5, 6}));

  r = lhs_s.matmul(rhs_s, {6, 4, 5, 6}, lhs, narrowed_rhs);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(err(r).get_if<MatMulUnexpectedStriding>(), nullptr);
  EXPECT_EQ(err(r).get_if<MatMulUnexpectedStriding>()->msg, "non-contiguous rhs");

  // Rank 5 is refused even when both operands are contiguous.
  r = lhs_s.matmul(rhs_s, {6, 4, 5, 6}, Layout({1, 2, 3, 4, 6}, {144, 72, 24, 6, 1}, 0),
                   Layout({1, 2, 3, 6, 5}, {180, 90, 30, 5, 1}, 0));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(err(r).get_if<MatMulUnexpectedStriding>(), nullptr);
  EXPECT_EQ(err(r).get_if<MatMulUnexpectedStriding>()->msg, "non-contiguous lhs");

  // striding_error itself.
  const Error e = MatMul{{1, 2, 3, 4}}.striding_error(lhs, rhs, "non-contiguous rhs");
  const Error* inner = &e;
  while (const auto* w = inner->get_if<Error::WithBacktrace>()) inner = &w->inner;
  EXPECT_EQ(inner->kind(), ErrorKind::MatMulUnexpectedStriding);
  EXPECT_NE(inner->message().find("bmnk: (1, 2, 3, 4), msg: \"non-contiguous rhs\" }"),
            std::string::npos);
}

CpuStorage storage_of_dtype(DType dt) {
  switch (dt) {
    case DType::U8: return CpuStorage::from_vec(Vec<uint8_t>(6, 1));
    case DType::U32: return CpuStorage::from_vec(Vec<uint32_t>(6, 1));
    case DType::I16: return CpuStorage::from_vec(Vec<int16_t>(6, 1));
    case DType::I32: return CpuStorage::from_vec(Vec<int32_t>(6, 1));
    case DType::I64: return CpuStorage::from_vec(Vec<int64_t>(6, 1));
    case DType::BF16: return storage_of<bf16>(std::vector<double>(6, 1));
    case DType::F16: return storage_of<f16>(std::vector<double>(6, 1));
    case DType::F32: return storage_of<float>(std::vector<double>(6, 1));
    case DType::F64: return storage_of<double>(std::vector<double>(6, 1));
    case DType::F8E4M3: return storage_of<f8e4m3>(std::vector<double>(6, 1));
    default: return CpuStorage::from_packed_bytes(dt, Vec<uint8_t>(6, 0));
  }
}

TEST(CpuMatmul, ElementTypeRefusals) {
  struct Case {
    DType lhs, rhs;
    const char* message;
  };
  const std::vector<Case> cases = {
      {DType::BF16, DType::F32, "dtype mismatch in mat_mul, lhs: BF16, rhs: F32"},
      {DType::F32, DType::F64, "dtype mismatch in mat_mul, lhs: F32, rhs: F64"},
      {DType::F16, DType::BF16, "dtype mismatch in mat_mul, lhs: F16, rhs: BF16"},
      {DType::U8, DType::U8, "unsupported dtype U8 for op matmul"},
      {DType::U32, DType::U32, "unsupported dtype U32 for op matmul"},
      {DType::I16, DType::I16, "unsupported dtype I16 for op matmul"},
      {DType::I32, DType::I32, "unsupported dtype I32 for op matmul"},
      {DType::I64, DType::I64, "unsupported dtype I64 for op matmul"},
      {DType::F8E4M3, DType::F8E4M3, "unsupported dtype F8E4M3 for op matmul"},
      {DType::F4, DType::F4, "dtype mismatch in mat_mul, lhs: F4, rhs: F4"},
      {DType::F6E2M3, DType::F6E2M3, "dtype mismatch in mat_mul, lhs: F6E2M3, rhs: F6E2M3"},
      {DType::F6E3M2, DType::F6E3M2, "dtype mismatch in mat_mul, lhs: F6E3M2, rhs: F6E3M2"},
      {DType::F8E8M0, DType::F8E8M0, "dtype mismatch in mat_mul, lhs: F8E8M0, rhs: F8E8M0"},
      {DType::F4, DType::F32, "dtype mismatch in mat_mul, lhs: F4, rhs: F32"},
  };
  const Layout l({2, 3}, {3, 1}, 0), r({3, 2}, {2, 1}, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = storage_of_dtype(c.lhs).matmul(storage_of_dtype(c.rhs), {1, 2, 2, 3}, l, r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(err(got).message(), c.message);
  }
  // BF16 is widened by the storage entry, not by the element-type dispatch.
  const auto bf = storage_of_dtype(DType::BF16);
  const auto direct = MatMul{{1, 2, 2, 3}}.map(bf, l, bf, r);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(err(direct).message(), "unsupported dtype BF16 for op matmul");
}

TEST(CpuMatmul, Bf16ResultsAreRoundedOnceToNearestEven) {
  const float e7 = std::ldexp(1.0f, -7), e8 = std::ldexp(1.0f, -8), e16 = std::ldexp(1.0f, -16);
  // Rows times a column of ones: each row sum is exact in f32, then rounded.
  Vec<bf16> lhs = {bf16::from_f32(1), bf16::from_f32(e8), bf16::from_f32(0),
                   bf16::from_f32(1 + e7), bf16::from_f32(e8), bf16::from_f32(0),
                   bf16::from_f32(1), bf16::from_f32(e8), bf16::from_f32(e16),
                   bf16::from_bits(0x7F81), bf16::from_f32(0), bf16::from_f32(0)};
  Vec<bf16> rhs(3, bf16::from_f32(1));
  const auto got = ok(CpuStorage::from_vec(std::move(lhs))
                          .matmul(CpuStorage::from_vec(std::move(rhs)), {1, 4, 1, 3},
                                  Layout({4, 3}, {3, 1}, 0), Layout({3, 1}, {1, 1}, 0)));
  const Vec<bf16>& out = *got.get_if<bf16>();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].bits, 0x3F80);  // 1 + 2^-8: a tie, down to the even 1.0
  EXPECT_EQ(out[1].bits, 0x3F82);  // 1 + 2^-7 + 2^-8: a tie, up to the even neighbour
  EXPECT_EQ(out[2].bits, 0x3F81);  // just above the tie: up
  EXPECT_EQ(out[3].bits & 0x7FC0, 0x7FC0) << std::hex << out[3].bits;  // a quiet NaN
}

// Uniform values in [-1, 1) rounded to f16, with their exact f64 values.
std::vector<double> f16_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = f16::from_f64(dist(rng)).to_f64();
  return v;
}

void expect_f16_close(const CpuStorage& got, const std::vector<double>& lhs, const Layout& ll,
                      const std::vector<double>& rhs, const Layout& rl) {
  std::vector<double> abs_lhs(lhs), abs_rhs(rhs);
  for (double& x : abs_lhs) x = std::fabs(x);
  for (double& x : abs_rhs) x = std::fabs(x);
  const auto want = reference(lhs, ll, rhs, rl);
  const auto magnitude = reference(abs_lhs, ll, abs_rhs, rl);
  const auto values = values_of<f16>(got);
  ASSERT_EQ(values.size(), want.size());
  const std::size_t k = ll.dims()[ll.rank() - 1];
  for (std::size_t i = 0; i < want.size(); ++i) {
    // One rounding to f16 plus the f32 accumulation error.
    const double tol = std::ldexp(std::fabs(want[i]), -11) +
                       static_cast<double>(k) * std::ldexp(magnitude[i], -23) + 1e-7;
    ASSERT_NEAR(values[i], want[i], tol) << "element " << i;
  }
}

TEST(CpuMatmul, F16AgreesWithF64Reference) {
  struct Case {
    const char* name;
    Layout lhs;
    std::size_t lhs_len;
    Layout rhs;
    std::size_t rhs_len;
  };
  // Sizes that leave partial register blocks and tiles and need several
  // blocks of the inner dimension.
  const std::vector<Case> cases = {
      {"contiguous", Layout({37, 300}, {300, 1}, 0), 11100, Layout({300, 45}, {45, 1}, 0), 13500},
      {"transposed lhs, strided rhs", Layout({2, 37, 300}, {11100, 1, 37}, 0), 22200,
       Layout({2, 300, 45}, {0, 90, 2}, 1), 27001},
      {"several tiles", Layout({200, 70}, {70, 1}, 0), 14000, Layout({70, 600}, {1, 70}, 0), 42000},
      {"single row", Layout({1, 1000}, {1000, 1}, 0), 1000, Layout({1000, 300}, {300, 1}, 0),
       300000},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lhs = f16_values(c.lhs_len, seed++);
    const auto rhs = f16_values(c.rhs_len, seed++);
    const auto got =
        ok(storage_of<f16>(lhs).matmul(storage_of<f16>(rhs), bmnk_of(c.lhs, c.rhs), c.lhs, c.rhs));
    expect_f16_close(got, lhs, c.lhs, rhs, c.rhs);
  }
}

TEST(CpuMatmul, F16FewRowsMatchTheBlockedPath) {
  // 13 rows go through the packed kernel; one row, or three, take the
  // streaming path. Both sum every result from zero in increasing l.
  const std::size_t m = 13, k = 300, n = 270;
  const auto lhs = storage_of<f16>(f16_values(m * k, 21));
  const auto rhs = storage_of<f16>(f16_values(k * n, 22));
  const Layout rhs_l({k, n}, {n, 1}, 0);
  const auto all = ok(lhs.matmul(rhs, {1, m, n, k}, Layout({m, k}, {k, 1}, 0), rhs_l));
  for (std::size_t rows : {1u, 3u}) {
    for (std::size_t i = 0; i + rows <= m; i += rows) {
      const auto part =
          ok(lhs.matmul(rhs, {1, rows, n, k}, Layout({rows, k}, {k, 1}, i * k), rhs_l));
      const Vec<f16>& p = *part.get_if<f16>();
      for (std::size_t j = 0; j < rows * n; ++j)
        ASSERT_EQ(p[j].bits, all.get_if<f16>()->at(i * n + j).bits) << rows << " rows from " << i;
    }
  }
}

TEST(CpuMatmul, ResultDoesNotDependOnThreadCount) {
  const Layout ll({3, 150, 90}, {13500, 90, 1}, 0), rl({3, 90, 530}, {0, 1, 90}, 0);
  const auto lhs16 = storage_of<f16>(f16_values(40500, 7));
  const auto rhs16 = storage_of<f16>(f16_values(47700, 8));
  const auto lhs_int = small_ints(40500, 9), rhs_int = small_ints(47700, 10);
  const auto lhs32 = storage_of<float>(lhs_int), rhs32 = storage_of<float>(rhs_int);
  const auto want32 = reference(lhs_int, ll, rhs_int, rl);
  // The process-wide pool is created with its defaults before the variable
  // changes, so the runs below only vary the thread count each call asks for.
  (void)global_thread_pool();
  std::vector<Vec<f16>> results;
  for (const char* threads : {"1", "2", "5"}) {
    SCOPED_TRACE(threads);
    const EnvGuard env(kPoolNumThreadsVar, threads);
    const auto got = ok(lhs16.matmul(rhs16, {3, 150, 530, 90}, ll, rl));
    results.push_back(*got.get_if<f16>());
    const auto got32 = ok(lhs32.matmul(rhs32, {3, 150, 530, 90}, ll, rl));
    EXPECT_EQ(values_of<float>(got32), want32);
  }
  for (std::size_t t = 1; t < results.size(); ++t) {
    ASSERT_EQ(results[t].size(), results[0].size());
    for (std::size_t i = 0; i < results[0].size(); ++i)
      ASSERT_EQ(results[t][i].bits, results[0][i].bits) << "run " << t << " element " << i;
  }
}

TEST(CpuMatmul, MatMulFReadsFromTheStartOffset) {
  const std::vector<double> lhs = {9, 9, 1, 2, 3, 4};  // the 2 x 2 matrix starts at 2
  const std::vector<double> rhs = {1, 0, 0, 1};
  Vec<double> a(lhs.begin(), lhs.end()), b(rhs.begin(), rhs.end());
  const auto got = ok(MatMul{{1, 2, 2, 2}}.f<double>(
      std::span<const double>(a.data(), a.size()), Layout({2, 2}, {2, 1}, 2),
      std::span<const double>(b.data(), b.size()), Layout({2, 2}, {2, 1}, 0)));
  EXPECT_EQ(std::vector<double>(got.begin(), got.end()), (std::vector<double>{1, 2, 3, 4}));
}

TEST(CpuMatmul, F16WideningMatchesTheValueConversion) {
  std::vector<f16> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = f16::from_bits(static_cast<uint16_t>(i));
  std::vector<float> wide(all.size());
  widen_f16(all.data(), 1, all.size(), wide.data());
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(wide[i]), std::bit_cast<uint32_t>(all[i].to_f32()))
        << std::hex << "bits 0x" << i;
}

TEST(CpuMatmul, F16RoutineHonoursFactorsAndNegativeStrides) {
  // lhs 2 x 3 read with reversed columns; dst 2 x 2 stored column-major.
  const std::vector<double> lhs_v = {1, 2, 3, 4, 5, 6};
  const std::vector<double> rhs_v = {1, 2, 3, 4, 5, 6};  // 3 x 2 row-major
  std::vector<f16> lhs, rhs;
  for (double x : lhs_v) lhs.push_back(f16::from_f64(x));
  for (double x : rhs_v) rhs.push_back(f16::from_f64(x));
  std::vector<f16> dst = {f16::from_f64(1), f16::from_f64(2), f16::from_f64(3), f16::from_f64(4)};
  // lhs(i, l) = lhs_v[i * 3 + 2 - l]: start at column 2, column stride -1.
  gemm_f16(2, 2, 3, dst.data(), 2, 1, true, lhs.data() + 2, -1, 3, rhs.data(), 1, 2,
           f16::from_f64(2), f16::from_f64(0.5), false, false, false, GemmParallelism{1});
  // Products: row 0 = [3 2 1] x rhs = [14, 20]; row 1 = [6 5 4] x rhs = [41, 56].
  // dst(i, j) at j * 2 + i: old values 1, 2 (column 0) and 3, 4 (column 1).
  EXPECT_EQ(dst[0].to_f32(), 2 * 1 + 0.5f * 14);
  EXPECT_EQ(dst[1].to_f32(), 2 * 2 + 0.5f * 41);
  EXPECT_EQ(dst[2].to_f32(), 2 * 3 + 0.5f * 20);
  EXPECT_EQ(dst[3].to_f32(), 2 * 4 + 0.5f * 56);
}

TEST(CpuMatmul, NonFiniteValuesPropagate) {
  const float inf = std::numeric_limits<float>::infinity();
  for (DType dt : {DType::F16, DType::F32}) {
    SCOPED_TRACE(to_string(dt));
    // [inf 1; 1 1] x [1 0; 1 1] = [inf, 1; 2, 1]; a NaN in the rhs spoils its column.
    const std::vector<double> lhs = {inf, 1, 1, 1};
    const std::vector<double> rhs = {1, 0, 1, std::nan("")};
    const CpuStorage a = dt == DType::F16 ? storage_of<f16>(lhs) : storage_of<float>(lhs);
    const CpuStorage b = dt == DType::F16 ? storage_of<f16>(rhs) : storage_of<float>(rhs);
    const auto got =
        ok(a.matmul(b, {1, 2, 2, 2}, Layout({2, 2}, {2, 1}, 0), Layout({2, 2}, {2, 1}, 0)));
    const auto v = dt == DType::F16 ? values_of<f16>(got) : values_of<float>(got);
    EXPECT_EQ(v[0], inf);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], 2);
    EXPECT_TRUE(std::isnan(v[3]));
  }
}

}  // namespace
}  // namespace tessra_core
