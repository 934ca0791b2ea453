#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/cpu/vec_sum.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

// Errors carry a backtrace layer when TESSRA_BACKTRACE is on; look through it.
template <class R>
const Error& err(const R& r) {
  const Error* cur = &r.error();
  while (const auto* w = cur->get_if<Error::WithBacktrace>()) cur = &w->inner;
  return *cur;
}

template <class T>
double to_double(T v) {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16> || std::is_same_v<T, f8e4m3>) {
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
  EXPECT_NE(v, nullptr) << "dtype " << to_string(s.dtype());
  std::vector<double> out;
  if (v)
    for (T x : *v) out.push_back(to_double(x));
  return out;
}

std::vector<uint32_t> positions_of(const CpuStorage& s) {
  const Vec<uint32_t>* v = s.get_if<uint32_t>();
  EXPECT_NE(v, nullptr);
  return v ? std::vector<uint32_t>(v->begin(), v->end()) : std::vector<uint32_t>{};
}

// Logical coordinates of row-major index u.
Sizes coords_of(std::size_t u, const Sizes& dims) {
  Sizes c(dims.size());
  for (std::size_t d = dims.size(); d-- > 0;) {
    c[d] = u % dims[d];
    u /= dims[d];
  }
  return c;
}

std::size_t offset_of(const Sizes& coords, const Layout& l) {
  std::size_t off = l.start_offset();
  for (std::size_t d = 0; d < coords.size(); ++d) off += coords[d] * l.stride()[d];
  return off;
}

std::size_t flat_of(const Sizes& coords, const Sizes& dims) {
  std::size_t f = 0;
  for (std::size_t d = 0; d < dims.size(); ++d) f = f * dims[d] + coords[d];
  return f;
}

// Sums from the definition, in f64 (exact for the small integers used).
std::vector<double> reference_sum(const std::vector<double>& v, const Layout& l, const Sizes& dims) {
  Sizes out_dims = l.dims();
  for (std::size_t d : dims) out_dims[d] = 1;
  std::vector<double> out(Shape(out_dims).elem_count(), 0.0);
  for (std::size_t u = 0; u < l.shape().elem_count(); ++u) {
    Sizes c = coords_of(u, l.dims());
    const double x = v[offset_of(c, l)];
    for (std::size_t d : dims) c[d] = 0;
    out[flat_of(c, out_dims)] += x;
  }
  return out;
}

// Selected values and positions from the definition: the first extreme wins.
struct Selected {
  std::vector<double> values;
  std::vector<uint32_t> positions;
};
Selected reference_select(const std::vector<double>& v, const Layout& l, std::size_t dim,
                          bool pick_min) {
  Sizes out_dims = l.dims();
  out_dims[dim] = 1;
  Selected out;
  for (std::size_t j = 0; j < Shape(out_dims).elem_count(); ++j) {
    Sizes c = coords_of(j, out_dims);
    double best = v[offset_of(c, l)];
    uint32_t pos = 0;
    for (std::size_t k = 0; k < l.dims()[dim]; ++k) {
      c[dim] = k;
      const double x = v[offset_of(c, l)];
      if (pick_min ? x < best : x > best) {
        best = x;
        pos = static_cast<uint32_t>(k);
      }
    }
    out.values.push_back(best);
    out.positions.push_back(pos);
  }
  return out;
}

template <class T>
std::vector<double> small_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(std::is_unsigned_v<T> ? 0 : -3, 3);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

struct ViewCase {
  const char* name;
  Layout layout;
  std::size_t len;
};

// Views of shape (2, 3, 4).
std::vector<ViewCase> view_cases() {
  return {
      {"contiguous", Layout({2, 3, 4}, {12, 4, 1}, 0), 24},
      {"start offset", Layout({2, 3, 4}, {12, 4, 1}, 5), 29},
      {"permuted (4, 2, 3) storage", Layout({2, 3, 4}, {3, 1, 6}, 0), 24},
      {"broadcast leading dim", Layout({2, 3, 4}, {0, 4, 1}, 0), 12},
      {"strided last dim", Layout({2, 3, 4}, {24, 8, 2}, 1), 48},
  };
}

TEST(CpuReduce, KindNames) {
  EXPECT_EQ(to_string(ReductionKind::Sum), "sum");
  EXPECT_EQ(to_string(ReductionKind::Min), "min");
  EXPECT_EQ(to_string(ReductionKind::Max), "max");
  EXPECT_EQ(to_string(ReductionKind::ArgMin), "argmin");
  EXPECT_EQ(to_string(ReductionKind::ArgMax), "argmax");
}

template <class T>
class CpuReduceSumTyped : public ::testing::Test {};
using SumTypes = ::testing::Types<uint8_t, uint32_t, int16_t, int32_t, int64_t, bf16, f16, float,
                                  double>;
TYPED_TEST_SUITE(CpuReduceSumTyped, SumTypes);

TYPED_TEST(CpuReduceSumTyped, MatchesDefinitionOverAnyDims) {
  using T = TypeParam;
  const std::vector<Sizes> dim_sets = {{},     {0},    {1},    {2},      {0, 1},
                                       {1, 2}, {0, 2}, {2, 0}, {0, 1, 2}, {2, 1, 0}};
  unsigned seed = 1;
  for (const ViewCase& c : view_cases()) {
    const auto v = small_values<T>(c.len, seed++);
    const CpuStorage s = storage_of<T>(v);
    for (const Sizes& dims : dim_sets) {
      SCOPED_TRACE(std::string(c.name) + " dims " + to_string(Shape(dims)));
      const auto got = ok(s.reduce_op(ReductionKind::Sum, c.layout, dims));
      EXPECT_EQ(values_of<T>(got), reference_sum(v, c.layout, dims));
    }
  }
}

template <class T>
class CpuReduceSelectTyped : public ::testing::Test {};
using SelectTypes = ::testing::Types<uint8_t, uint32_t, int16_t, int32_t, int64_t, bf16, f16, float,
                                     double, f8e4m3>;
TYPED_TEST_SUITE(CpuReduceSelectTyped, SelectTypes);

TYPED_TEST(CpuReduceSelectTyped, MatchesDefinitionAlongEachDim) {
  using T = TypeParam;
  unsigned seed = 50;
  for (const ViewCase& c : view_cases()) {
    // Few distinct values: many ties, so the earliest-position rule is exercised.
    const auto v = small_values<T>(c.len, seed++);
    const CpuStorage s = storage_of<T>(v);
    for (std::size_t dim = 0; dim < 3; ++dim) {
      SCOPED_TRACE(std::string(c.name) + " dim " + std::to_string(dim));
      const Sizes dims = {dim};
      for (bool pick_min : {true, false}) {
        const Selected want = reference_select(v, c.layout, dim, pick_min);
        const auto values =
            ok(s.reduce_op(pick_min ? ReductionKind::Min : ReductionKind::Max, c.layout, dims));
        EXPECT_EQ(values.dtype(), WithDType<T>::ELEMENT_TYPE);
        EXPECT_EQ(values_of<T>(values), want.values);
        const auto positions = ok(
            s.reduce_op(pick_min ? ReductionKind::ArgMin : ReductionKind::ArgMax, c.layout, dims));
        EXPECT_EQ(positions_of(positions), want.positions);
      }
    }
  }
}

TEST(CpuReduce, IntegerSumsWrap) {
  const Sizes dim0 = {0};
  const Layout pair({2}, {1}, 0);
  // Also through the general path: dim 0 of a (2, 1) view with a stride on dim 1.
  const Layout column({2, 1}, {1, 5}, 0);
  struct Case {
    const char* name;
    CpuStorage storage;
    double want;
  };
  const std::vector<Case> cases = {
      {"u8", CpuStorage::from_vec(Vec<uint8_t>{200, 100}), 44},
      {"u32", CpuStorage::from_vec(Vec<uint32_t>{0xFFFFFFFFu, 2}), 1},
      {"i16", CpuStorage::from_vec(Vec<int16_t>{32767, 1}), -32768},
      {"i32", CpuStorage::from_vec(Vec<int32_t>{std::numeric_limits<int32_t>::max(), 1}),
       static_cast<double>(std::numeric_limits<int32_t>::min())},
      {"i64", CpuStorage::from_vec(Vec<int64_t>{std::numeric_limits<int64_t>::max(), 1}),
       static_cast<double>(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Layout& l : {pair, column}) {
      const auto got = ok(c.storage.reduce_op(ReductionKind::Sum, l, dim0));
      double value = 0;
      visit_computable(
          got, [&](const auto& v) { value = to_double(v.at(0)); }, [](DType) {});
      EXPECT_EQ(value, c.want);
    }
  }
}

TEST(CpuReduce, NarrowFloatSumsRoundAfterEveryAddition) {
  const Sizes dim0 = {0};
  // From 2048 on, adding one to an f16 rounds back to 2048.
  auto got = ok(storage_of<f16>(std::vector<double>(4096, 1.0))
                    .reduce_op(ReductionKind::Sum, Layout({4096}, {1}, 0), dim0));
  EXPECT_EQ(values_of<f16>(got), std::vector<double>{2048});
  // The same over the general path: dim 0 of (4096, 2).
  got = ok(storage_of<f16>(std::vector<double>(8192, 1.0))
               .reduce_op(ReductionKind::Sum, Layout({4096, 2}, {2, 1}, 0), dim0));
  EXPECT_EQ(values_of<f16>(got), (std::vector<double>{2048, 2048}));
  got = ok(storage_of<bf16>(std::vector<double>(512, 1.0))
               .reduce_op(ReductionKind::Sum, Layout({512}, {1}, 0), dim0));
  EXPECT_EQ(values_of<bf16>(got), std::vector<double>{256});
  // F8E4M3: spacing 2 from 16 on, and 16 + 1 ties to the even 16.
  got = ok(storage_of<f8e4m3>(std::vector<double>(32, 1.0))
               .reduce_op(ReductionKind::Sum, Layout({32}, {1}, 0), dim0));
  EXPECT_EQ(values_of<f8e4m3>(got), std::vector<double>{16});
  // ... and saturates at 448.
  got = ok(storage_of<f8e4m3>({448, 448, -448})
               .reduce_op(ReductionKind::Sum, Layout({3}, {1}, 0), dim0));
  EXPECT_EQ(values_of<f8e4m3>(got), std::vector<double>{0});
}

TEST(CpuReduce, SumOverNoDimsAddsEachElementToZero) {
  const Sizes none;
  const auto f32 = ok(CpuStorage::from_vec(Vec<float>{-0.0f, 1.5f, -2.0f})
                          .reduce_op(ReductionKind::Sum, Layout({3}, {1}, 0), none));
  const Vec<float>& v = *f32.get_if<float>();
  EXPECT_EQ(std::bit_cast<uint32_t>(v[0]), 0u);  // +0
  EXPECT_EQ(v[1], 1.5f);
  EXPECT_EQ(v[2], -2.0f);
  const auto h = ok(CpuStorage::from_vec(Vec<f16>{f16::from_bits(0x8000), f16::from_bits(0x3C00)})
                        .reduce_op(ReductionKind::Sum, Layout({2}, {1}, 0), none));
  EXPECT_EQ(h.get_if<f16>()->at(0).bits, 0u);
  EXPECT_EQ(h.get_if<f16>()->at(1).bits, 0x3C00u);
  // Through the strided walk as well.
  const auto t = ok(CpuStorage::from_vec(Vec<double>{-0.0, 1, 2, 3})
                        .reduce_op(ReductionKind::Sum, Layout({2, 2}, {1, 2}, 0), none));
  EXPECT_EQ(std::bit_cast<uint64_t>(t.get_if<double>()->at(0)), 0u);
  EXPECT_EQ(values_of<double>(t), (std::vector<double>{0, 2, 1, 3}));
}

TEST(CpuReduce, SumsOfEmptyInputs) {
  const CpuStorage empty = CpuStorage::from_vec(Vec<float>{});
  const Sizes dim1 = {1}, dim0 = {0};
  auto got = ok(empty.reduce_op(ReductionKind::Sum, Layout({3, 0}, {0, 1}, 0), dim1));
  EXPECT_EQ(values_of<float>(got), (std::vector<double>{0, 0, 0}));
  got = ok(empty.reduce_op(ReductionKind::Sum, Layout({3, 0}, {0, 1}, 0), dim0));
  EXPECT_EQ(got.len(), 0u);
}

// The blocked order of the vectorised row sum, written out in scalar code.
float blocked_sum(const float* x, std::size_t n) {
  float acc[4][8] = {};
  const std::size_t full = n - n % 32;
  for (std::size_t b = 0; b < full; b += 32)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t l = 0; l < 8; ++l) acc[j][l] = acc[j][l] + x[b + 8 * j + l];
  float lanes[8];
  for (std::size_t l = 0; l < 8; ++l) lanes[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  float four[4];
  for (std::size_t l = 0; l < 4; ++l) four[l] = lanes[l] + lanes[l + 4];
  float r = (four[0] + four[1]) + (four[2] + four[3]);
  for (std::size_t i = full; i < n; ++i) r = r + x[i];
  return r;
}

float sequential_sum(const float* x, std::size_t n, std::size_t stride = 1) {
  float r = 0.0f;
  for (std::size_t i = 0; i < n; ++i) r = r + x[i * stride];
  return r;
}

// Values of very different magnitudes, so that the order of addition shows.
std::vector<float> order_sensitive(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-20, 20);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(mant(rng), exp(rng));
  return v;
}

TEST(VecSum, FollowsTheBlockedOrderBitForBit) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  for (std::size_t n : {0u, 1u, 7u, 31u, 32u, 33u, 63u, 64u, 100u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    const auto v = order_sensitive(n, static_cast<unsigned>(n) + 3);
    float got = 12345.0f;
    avx2::vec_sum(v.data(), &got, n);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(blocked_sum(v.data(), n)));
    if (n < 32) {
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(sequential_sum(v.data(), n)));
    }
  }
}

TEST(VecSum, PortableBuildIsTheSequentialSum) {
  for (std::size_t n : {0u, 1u, 31u, 32u, 100u, 4099u}) {
    SCOPED_TRACE(n);
    const auto v = order_sensitive(n, static_cast<unsigned>(n) + 5);
    float got = 12345.0f;
    portable::vec_sum(v.data(), &got, n);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(sequential_sum(v.data(), n)));
  }
  EXPECT_EQ(vec_sum_kernel(), cpu_features().avx2 ? avx2::vec_sum : portable::vec_sum);
}

TEST(CpuReduce, F32SumOrderOfAddition) {
  const bool avx2 = cpu_features().avx2;
  for (std::size_t row : {20u, 32u, 100u}) {
    SCOPED_TRACE(row);
    const auto v = order_sensitive(3 * row, static_cast<unsigned>(row));
    const CpuStorage s = CpuStorage::from_vec(Vec<float>(v.begin(), v.end()));
    const Sizes last = {1}, first = {0};
    // Trailing dim of a contiguous (3, row): one row sum each, blocked with AVX2.
    auto got = ok(s.reduce_op(ReductionKind::Sum, Layout({3, row}, {row, 1}, 0), last));
    for (std::size_t i = 0; i < 3; ++i) {
      const float want = avx2 ? blocked_sum(v.data() + i * row, row)
                              : sequential_sum(v.data() + i * row, row);
      EXPECT_EQ(std::bit_cast<uint32_t>(got.get_if<float>()->at(i)), std::bit_cast<uint32_t>(want));
    }
    // The same values through a transposed view (storage (row, 3)): sequential.
    got = ok(s.reduce_op(ReductionKind::Sum, Layout({3, row}, {1, 3}, 0), last));
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(got.get_if<float>()->at(i)),
                std::bit_cast<uint32_t>(sequential_sum(v.data() + i, row, 3)));
    // A leading dim of a contiguous (row, 3): general path, sequential per column.
    got = ok(s.reduce_op(ReductionKind::Sum, Layout({row, 3}, {3, 1}, 0), first));
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(std::bit_cast<uint32_t>(got.get_if<float>()->at(j)),
                std::bit_cast<uint32_t>(sequential_sum(v.data() + j, row, 3)));
  }
}

template <class T>
class CpuReduceNanTyped : public ::testing::Test {};
using NanTypes = ::testing::Types<bf16, f16, float, double, f8e4m3>;
TYPED_TEST_SUITE(CpuReduceNanTyped, NanTypes);

TYPED_TEST(CpuReduceNanTyped, TiesNansAndSignedZeros) {
  using T = TypeParam;
  const double nan = std::nan("");
  struct Case {
    std::vector<double> values;
    ReductionKind kind;
    double want_value;  // for Min / Max
    uint32_t want_position;
  };
  const std::vector<Case> cases = {
      {{1, 3, 3}, ReductionKind::Max, 3, 1},  {{2, 1, 1}, ReductionKind::Min, 1, 1},
      {{nan, 1, 2}, ReductionKind::Max, nan, 0}, {{1, nan, 2}, ReductionKind::Max, 2, 2},
      {{nan, 1, 2}, ReductionKind::Min, nan, 0}, {{2, nan, 1}, ReductionKind::Min, 1, 2},
      {{0.0, -0.0}, ReductionKind::Min, 0.0, 0}, {{-0.0, 0.0}, ReductionKind::Max, -0.0, 0},
  };
  const Sizes dim0 = {0};
  for (const Case& c : cases) {
    const CpuStorage s = storage_of<T>(c.values);
    const Layout l({c.values.size()}, {1}, 0);
    const auto value = ok(s.reduce_op(c.kind, l, dim0));
    const auto got = values_of<T>(value);
    ASSERT_EQ(got.size(), 1u);
    if (std::isnan(c.want_value)) {
      EXPECT_TRUE(std::isnan(got[0]));
    } else {
      EXPECT_EQ(got[0], c.want_value);
      EXPECT_EQ(std::signbit(got[0]), std::signbit(c.want_value));
    }
    const auto index_kind = c.kind == ReductionKind::Max ? ReductionKind::ArgMax : ReductionKind::ArgMin;
    const auto position = ok(s.reduce_op(index_kind, l, dim0));
    EXPECT_EQ(positions_of(position), std::vector<uint32_t>{c.want_position});
  }
}

TEST(CpuReduce, BroadcastAndTransposedViews) {
  // A (3,) tensor broadcast to (1, 3): stride 0 on a dim of size 1 is still contiguous.
  const CpuStorage s = CpuStorage::from_vec(Vec<float>{5, -1, 7});
  const Layout bcast({1, 3}, {0, 1}, 0);
  const Sizes dim0 = {0}, dim1 = {1};
  auto got = ok(s.reduce_op(ReductionKind::Max, bcast, dim0));
  EXPECT_EQ(values_of<float>(got), (std::vector<double>{5, -1, 7}));
  got = ok(s.reduce_op(ReductionKind::ArgMax, bcast, dim0));
  EXPECT_EQ(positions_of(got), (std::vector<uint32_t>{0, 0, 0}));

  // A (3, 2) view of a (2, 3) storage against its contiguous copy.
  const CpuStorage t = CpuStorage::from_vec(Vec<float>{1, 9, 4, 8, 2, 6});
  const CpuStorage copy = CpuStorage::from_vec(Vec<float>{1, 8, 9, 2, 4, 6});
  const auto viewed = ok(t.reduce_op(ReductionKind::ArgMax, Layout({3, 2}, {1, 3}, 0), dim1));
  const auto copied = ok(copy.reduce_op(ReductionKind::ArgMax, Layout({3, 2}, {2, 1}, 0), dim1));
  EXPECT_EQ(positions_of(viewed), positions_of(copied));
  EXPECT_EQ(positions_of(viewed), (std::vector<uint32_t>{1, 0, 1}));
}

TEST(CpuReduce, RefusalsInTheirOrder) {
  const CpuStorage f32 = CpuStorage::from_vec(Vec<float>{1, 2, 3, 4, 5, 6});
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(3, 0));
  const CpuStorage empty = CpuStorage::from_vec(Vec<float>{});
  const Layout l23({2, 3}, {3, 1}, 0);
  struct Case {
    const char* name;
    const CpuStorage& storage;
    ReductionKind kind;
    Layout layout;
    Sizes dims;
    ErrorKind want_kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"max over two dims", f32, ReductionKind::Max, l23, {0, 1},
       ErrorKind::SingleDimensionOnly, "max can only be performed on a single dimension"},
      {"argmin over no dims", f32, ReductionKind::ArgMin, l23, {},
       ErrorKind::SingleDimensionOnly, "argmin can only be performed on a single dimension"},
      {"single-dim test before the element type", f4, ReductionKind::ArgMax, l23, {1, 0},
       ErrorKind::SingleDimensionOnly, "argmax can only be performed on a single dimension"},
      {"sum of F4", f4, ReductionKind::Sum, l23, {0}, ErrorKind::UnsupportedDTypeForOp,
       "unsupported dtype F4 for op map1"},
      {"argmax of F4", f4, ReductionKind::ArgMax, l23, {0}, ErrorKind::UnsupportedDTypeForOp,
       "unsupported dtype F4 for op map1any"},
      {"element type before emptiness", f4, ReductionKind::Min, Layout({2, 0}, {0, 1}, 0), {1},
       ErrorKind::UnsupportedDTypeForOp, "unsupported dtype F4 for op map1any"},
      {"min over an empty dim", empty, ReductionKind::Min, Layout({2, 0}, {0, 1}, 0), {1},
       ErrorKind::EmptyTensor, "empty tensor for reduce"},
      {"max over a non-empty dim of an empty input", empty, ReductionKind::Max,
       Layout({3, 0}, {0, 1}, 0), {0}, ErrorKind::EmptyTensor, "empty tensor for reduce"},
      {"dim past the rank", f32, ReductionKind::Sum, l23, {0, 2},
       ErrorKind::DimensionOutOfRange, "sum: dimension index 2 out of range for shape [2, 3]"},
      {"dim listed twice", f32, ReductionKind::Sum, l23, {1, 1}, ErrorKind::DuplicateDimension,
       "sum: duplicate dim index [1, 1] for shape [2, 3]"},
      {"argmax dim past the rank", f32, ReductionKind::ArgMax, l23, {2},
       ErrorKind::DimensionOutOfRange, "argmax: dimension index 2 out of range for shape [2, 3]"},
      {"layout past the end of the storage", f32, ReductionKind::Sum, Layout({2, 3}, {3, 1}, 1),
       {1}, ErrorKind::Message,
       "reduce: Layout { shape: [2, 3], stride: [3, 1], start_offset: 1 } reaches past its "
       "storage of 6 elements"},
      {"strided layout past the end", f32, ReductionKind::Max, Layout({2, 3}, {1, 3}, 0), {0},
       ErrorKind::Message,
       "reduce: Layout { shape: [2, 3], stride: [1, 3], start_offset: 0 } reaches past its "
       "storage of 6 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.storage.reduce_op(c.kind, c.layout, c.dims);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(err(got).kind(), c.want_kind);
    EXPECT_EQ(err(got).message(), c.message);
  }
  // SingleDimensionOnly comes without a backtrace and keeps the dims as passed.
  const Sizes dims = {1, 0};
  const auto single = f32.reduce_op(ReductionKind::Max, l23, dims);
  ASSERT_FALSE(single.has_value());
  ASSERT_EQ(single.error().kind(), ErrorKind::SingleDimensionOnly);
  EXPECT_EQ(single.error().get_if<Error::SingleDimensionOnly>()->dims, dims);
}

}  // namespace
}  // namespace tessra_core
