#include "cpu/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/scalar.h"

#include "test_util.h"

namespace tessra_core {
namespace {

// Storage of n floats 0, 1, 2, ...
CpuStorage counting(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return storage_of(v);
}

std::vector<float> floats(const CpuStorage& s) {
  const auto& v = *s.get_if<float>();
  return std::vector<float>(v.begin(), v.end());
}

Layout contiguous(std::vector<std::size_t> dims) { return Layout::contiguous(Shape(std::move(dims))); }

constexpr float X = -1.0f;  // destination filler

TEST(CpuCopyTest, CopyStridedSrcPacksTheViewFromTheOffset) {
  struct Case {
    std::string what;
    std::size_t src_len;
    Layout src_l;
    std::size_t dst_len;
    std::size_t dst_offset;
    std::vector<float> expected;  // the whole destination afterwards
  };
  const std::vector<Case> cases = {
      {"contiguous into the middle", 6, contiguous({6}), 10, 4, {X, X, X, X, 0, 1, 2, 3, 4, 5}},
      {"contiguous with start offset", 8, Layout::contiguous_with_offset(Shape{2, 2}, 3), 6, 1,
       {X, 3, 4, 5, 6, X}},
      {"row broadcast", 4, Layout(Shape{3, 4}, {0, 1}, 0), 12, 0,
       {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
      {"narrowed last dim", 10, Layout(Shape{2, 3}, {5, 1}, 1), 7, 1, {X, 1, 2, 3, 6, 7, 8}},
      // A = 2, B = 4, C = 3 narrowed to B' = 2 from index 1: rows of 6, stride 12.
      {"narrowed middle dim", 24, Layout(Shape{2, 2, 3}, {12, 3, 1}, 3), 12, 0,
       {3, 4, 5, 6, 7, 8, 15, 16, 17, 18, 19, 20}},
      {"transposed", 6, Layout(Shape{3, 2}, {1, 3}, 0), 6, 0, {0, 3, 1, 4, 2, 5}},
      // Runs of 2 at offsets from an index over two outer dims.
      {"blocks by index", 24, Layout(Shape{2, 2, 2}, {4, 12, 1}, 0), 8, 0,
       {0, 1, 12, 13, 4, 5, 16, 17}},
      {"rank 0", 5, Layout(Shape(), {}, 4), 3, 2, {X, X, 4}},
      {"zero elements", 5, contiguous({0, 3}), 3, 0, {X, X, X}},
      {"zero elements past the end", 5, contiguous({2, 0}), 3, 7, {X, X, X}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CpuStorage src = counting(c.src_len);
    CpuStorage dst = storage_of(std::vector<float>(c.dst_len, X));
    auto r = src.copy_strided_src(dst, c.dst_offset, c.src_l);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(floats(dst), c.expected);
  }
}

TEST(CpuCopyTest, EveryElementWidthIsMovedBitForBit) {
  // A transposed 2 x 3 view of 0..5 in every storage type.
  const Layout t(Shape{3, 2}, {1, 3}, 0);
  const std::vector<uint8_t> order = {0, 3, 1, 4, 2, 5};
  const auto check = [&](CpuStorage src, CpuStorage dst) {
    SCOPED_TRACE(std::string(to_string(src.dtype())));
    ASSERT_TRUE(src.copy_strided_src(dst, 0, t).has_value());
    const std::size_t w = src.bytes().size() / 6;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t b = 0; b < w; ++b) {
        ASSERT_EQ(dst.bytes()[i * w + b], src.bytes()[order[i] * w + b]);
      }
    }
  };
  const auto make = [](auto tag, uint64_t salt) {
    using T = decltype(tag);
    Vec<T> v(6);
    for (std::size_t i = 0; i < 6; ++i) {
      const uint64_t bits = (i + 1) * 0x0101010101010101ull + salt;
      std::memcpy(&v[i], &bits, sizeof(T));
    }
    return CpuStorage::from_vec<T>(std::move(v));
  };
  check(make(uint8_t{}, 0), make(uint8_t{}, 9));
  check(make(uint32_t{}, 0), make(uint32_t{}, 9));
  check(make(int16_t{}, 0), make(int16_t{}, 9));
  check(make(int32_t{}, 0), make(int32_t{}, 9));
  check(make(int64_t{}, 0), make(int64_t{}, 9));
  check(make(bf16{}, 0), make(bf16{}, 9));
  check(make(f16{}, 0), make(f16{}, 9));
  check(make(float{}, 0), make(float{}, 9));
  check(make(double{}, 0), make(double{}, 9));
  check(make(f8e4m3{}, 0), make(f8e4m3{}, 9));
  // Storage-only types move their bytes.
  Vec<uint8_t> packed(6);
  std::iota(packed.begin(), packed.end(), uint8_t{10});
  check(CpuStorage::from_packed_bytes(DType::F4, packed),
        CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(6)));
}

TEST(CpuCopyTest, Copy2dMovesRectangles) {
  struct Case {
    std::string what;
    std::size_t d1, d2, src_s, dst_s, src_o, dst_o;
    std::size_t dst_len;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"packed rows, one bulk copy", 2, 3, 3, 3, 1, 2, 9, {X, X, 1, 2, 3, 4, 5, 6, X}},
      {"strided both sides", 3, 2, 4, 3, 1, 0, 9, {1, 2, X, 5, 6, X, 9, 10, X}},
      {"into a wider row", 2, 2, 2, 5, 0, 1, 10, {X, 0, 1, X, X, X, 2, 3, X, X}},
      {"no rows", 0, 4, 4, 4, 0, 0, 3, {X, X, X}},
      {"empty rows", 3, 0, 4, 4, 0, 0, 3, {X, X, X}},
  };
  const CpuStorage src = counting(12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CpuStorage dst = storage_of(std::vector<float>(c.dst_len, X));
    auto r = src.copy2d(dst, c.d1, c.d2, c.src_s, c.dst_s, c.src_o, c.dst_o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(floats(dst), c.expected);
  }
}

TEST(CpuCopyTest, MismatchedTypesAreRefusedBeforeWriting) {
  const CpuStorage src = counting(4);
  CpuStorage dst = storage_of(std::vector<f16>(4, f16::from_bits(0x1234)));
  const Layout l = contiguous({4});
  auto a = src.copy_strided_src(dst, 0, l);
  ASSERT_FALSE(a.has_value());
  ASSERT_NE(err(a).get_if<Error::BinaryDTypeMismatch>(), nullptr);
  EXPECT_EQ(err(a).message(), "dtype mismatch in copy_strided, lhs: F32, rhs: F16");
  auto b = src.copy2d(dst, 1, 4, 4, 4, 0, 0);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(err(b).message(), "dtype mismatch in copy2d, lhs: F32, rhs: F16");
  for (f16 h : *dst.get_if<f16>()) EXPECT_EQ(h.bits, 0x1234);

  // Same byte width but different types: U8 and F8E4M3, F4 and U8.
  CpuStorage u8 = storage_of(std::vector<uint8_t>(4, 0));
  auto c = storage_of(std::vector<f8e4m3>(4, f8e4m3::from_bits(1))).copy_strided_src(u8, 0, l);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(err(c).message(), "dtype mismatch in copy_strided, lhs: F8E4M3, rhs: U8");
  auto d = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(4)).copy2d(u8, 1, 4, 4, 4, 0, 0);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(err(d).message(), "dtype mismatch in copy2d, lhs: F4, rhs: U8");
}

TEST(CpuCopyTest, RequestsBeyondTheBuffersAreRefusedWithoutWriting) {
  const CpuStorage src = counting(6);
  struct Case {
    std::string what;
    std::function<Result<void>(CpuStorage&)> run;
  };
  const std::vector<Case> cases = {
      {"view past the source end",
       [&](CpuStorage& d) { return src.copy_strided_src(d, 0, Layout(Shape{2, 3}, {4, 1}, 0)); }},
      {"destination too short",
       [&](CpuStorage& d) { return src.copy_strided_src(d, 2, contiguous({6})); }},
      {"destination offset past the end",
       [&](CpuStorage& d) { return src.copy_strided_src(d, 9, contiguous({1})); }},
      {"strides overflowing",
       [&](CpuStorage& d) {
         return src.copy_strided_src(d, 0, Layout(Shape{3, 2}, {std::size_t{1} << 63, 1}, 0));
       }},
      {"copy2d source rows", [&](CpuStorage& d) { return src.copy2d(d, 2, 3, 4, 3, 0, 0); }},
      {"copy2d destination rows", [&](CpuStorage& d) { return src.copy2d(d, 2, 3, 3, 3, 0, 3); }},
      {"copy2d row stride overflowing",
       [&](CpuStorage& d) { return src.copy2d(d, 3, 1, 1, std::size_t{1} << 63, 0, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CpuStorage dst = storage_of(std::vector<float>(6, X));
    auto r = c.run(dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(err(r).get_if<Error::Message>(), nullptr);
    EXPECT_EQ(floats(dst), std::vector<float>(6, X));
  }
}

TEST(CpuCopyTest, TypedCopiesServeKernels) {
  std::vector<int32_t> src(12);
  std::iota(src.begin(), src.end(), 0);
  std::vector<int32_t> dst(8, -1);
  // Columns 1..2 of a 3 x 4 matrix, then a 2 x 2 block copied between arrays.
  auto a = cpu_backend::copy_strided_src_<int32_t>(src, dst, 1, Layout(Shape{3, 2}, {4, 1}, 1));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(dst, (std::vector<int32_t>{-1, 1, 2, 5, 6, 9, 10, -1}));
  auto b = cpu_backend::copy2d_<int32_t>(src, dst, 2, 2, 4, 4, 6, 0);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(dst, (std::vector<int32_t>{6, 7, 2, 5, 10, 11, 10, -1}));
  // Overlapping source and destination in one array move as a whole.
  std::vector<int32_t> same = {0, 1, 2, 3, 4, 5};
  auto c = cpu_backend::copy2d_<int32_t>(same, same, 1, 4, 4, 4, 0, 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(same, (std::vector<int32_t>{0, 1, 0, 1, 2, 3}));
}

TEST(CpuCopyTest, TransposedViewsOfEveryRankCopyInRowMajorOrder) {
  // Views whose last dimension is strided take the tiled road; sizes that are
  // not multiples of the tile, an offset start and leading dimensions walked
  // with their own strides must all come out in row-major order.
  struct Case {
    std::string what;
    std::vector<std::size_t> dims;    // contiguous source shape
    std::vector<std::size_t> perm;    // the view: source dims in this order
    std::size_t narrow_dim, narrow_start, narrow_len;  // then narrowed
  };
  const std::vector<Case> cases = {
      {"matrix", {37, 45}, {1, 0}, 0, 0, 45},
      {"batched matrices", {3, 33, 70}, {0, 2, 1}, 0, 0, 3},
      {"batch innermost of the leading dims", {9, 4, 40}, {1, 2, 0}, 0, 1, 3},
      {"rank 4 with offset", {2, 3, 17, 41}, {1, 0, 3, 2}, 2, 5, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t n = 1;
    for (std::size_t d : c.dims) n *= d;
    const CpuStorage src = counting(n);
    const Layout view = ok(
        ok(contiguous(c.dims).permute(c.perm)).narrow(c.narrow_dim, c.narrow_start, c.narrow_len));
    // Reference: walk the view's indices in row-major order.
    std::vector<float> want;
    const auto& vd = view.dims();
    std::vector<std::size_t> idx(vd.size(), 0);
    for (std::size_t k = 0; k < view.shape().elem_count(); ++k) {
      std::size_t off = view.start_offset();
      for (std::size_t a = 0; a < vd.size(); ++a) off += idx[a] * view.stride()[a];
      want.push_back(static_cast<float>(off));
      for (std::size_t a = vd.size(); a-- > 0;) {
        if (++idx[a] < vd[a]) break;
        idx[a] = 0;
      }
    }
    CpuStorage dst = storage_of(std::vector<float>(want.size() + 2, X));
    ASSERT_TRUE(src.copy_strided_src(dst, 1, view).has_value());
    std::vector<float> got = floats(dst);
    EXPECT_EQ(got.front(), X);
    EXPECT_EQ(got.back(), X);
    EXPECT_EQ(std::vector<float>(got.begin() + 1, got.end() - 1), want);
  }
}

TEST(CpuConstSetTest, WritesOnlyTheViewsElements) {
  struct Case {
    std::string what;
    Layout layout;
    std::vector<float> expected;  // 12 elements 0..11 afterwards
  };
  const float V = 7.5f;
  const std::vector<Case> cases = {
      {"whole", contiguous({3, 4}), std::vector<float>(12, V)},
      {"one block with offset", Layout::contiguous_with_offset(Shape{3}, 2),
       {0, 1, V, V, V, 5, 6, 7, 8, 9, 10, 11}},
      {"narrowed columns", ok(contiguous({3, 4}).narrow(1, 1, 2)),
       {0, V, V, 3, 4, V, V, 7, 8, V, V, 11}},
      {"transposed and narrowed", ok(ok(contiguous({3, 4}).narrow(0, 1, 2)).transpose(0, 1)),
       {0, 1, 2, 3, V, V, V, V, V, V, V, V}},
      {"column", ok(contiguous({3, 4}).narrow(1, 3, 1)), {0, 1, 2, V, 4, 5, 6, V, 8, 9, 10, V}},
      {"single elements by index", Layout(Shape{2, 2}, {1, 6}, 1),
       {0, V, V, 3, 4, 5, 6, V, V, 9, 10, 11}},
      {"runs by index", Layout(Shape{2, 2, 2}, {1, 6, 1}, 0),
       {V, V, V, 3, 4, 5, V, V, V, 9, 10, 11}},
      {"rank 0", Layout(Shape(), {}, 11), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, V}},
      {"zero elements", contiguous({0, 4}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CpuStorage s = counting(12);
    auto r = s.const_set(Scalar(V), c.layout);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(floats(s), c.expected);
  }
  // Other element types take their own scalar.
  CpuStorage h = storage_of(std::vector<bf16>(4, bf16::from_bits(0)));
  ASSERT_TRUE(h.const_set(Scalar(bf16::from_bits(0x3F80)), ok(contiguous({2, 2}).narrow(1, 0, 1)))
                  .has_value());
  EXPECT_EQ((*h.get_if<bf16>())[0].bits, 0x3F80);
  EXPECT_EQ((*h.get_if<bf16>())[1].bits, 0);
  EXPECT_EQ((*h.get_if<bf16>())[2].bits, 0x3F80);
}

TEST(CpuConstSetTest, RefusalsLeaveTheStorageUnchanged) {
  struct Case {
    std::string what;
    CpuStorage storage;
    Scalar value;
    Layout layout;
    std::string text;
  };
  const Layout l = contiguous({4});
  const std::vector<Case> cases = {
      {"F4 whatever the scalar", CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(4)),
       Scalar(uint8_t{1}), l, "const_set not supported for dummy type F4"},
      {"F6E2M3", CpuStorage::from_packed_bytes(DType::F6E2M3, Vec<uint8_t>(4)), Scalar(1.0f), l,
       "const_set not supported for dummy type F6E2M3"},
      {"F6E3M2", CpuStorage::from_packed_bytes(DType::F6E3M2, Vec<uint8_t>(4)), Scalar(1.0f), l,
       "const_set not supported for dummy type F6E3M2"},
      {"F8E8M0", CpuStorage::from_packed_bytes(DType::F8E8M0, Vec<uint8_t>(4)), Scalar(1.0f), l,
       "const_set not supported for dummy type F8E8M0"},
      {"F16 scalar on F32", counting(4), Scalar(f16::from_f32(1.0f)), l,
       "const_set dtype mismatch, expected F32 but got F16(1.0)"},
      {"U8 scalar on I32", storage_of(std::vector<int32_t>(4, 0)), Scalar(uint8_t{3}), l,
       "const_set dtype mismatch, expected I32 but got U8(3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CpuStorage s = c.storage;
    auto r = s.const_set(c.value, c.layout);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(err(r).get_if<Error::Message>(), nullptr);
    EXPECT_EQ(err(r).message(), c.text);
    EXPECT_TRUE(std::ranges::equal(s.bytes(), c.storage.bytes()));
  }
  // A layout reaching past the storage is refused, not written.
  CpuStorage s = counting(4);
  auto r = s.const_set(Scalar(9.0f), contiguous({5}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(floats(s), (std::vector<float>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tessra_core
