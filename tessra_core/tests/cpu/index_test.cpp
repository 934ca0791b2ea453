// The CPU indexing kernels: index_select, gather, scatter_set /
// scatter_add_set and index_add, with the null index, out-of-range and
// negative indices, index element types and layouts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "test_util.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

Layout contiguous(Sizes dims) { return Layout::contiguous(Shape(std::move(dims))); }

// The transposed view of a contiguous rows x cols matrix.
Layout transposed(std::size_t rows, std::size_t cols) {
  return Layout(Shape{cols, rows}, {1, cols}, 0);
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ---- index_select ----

TEST(CpuIndexSelect, PicksRunsAlongEitherDimension) {
  const CpuStorage src = storage_of<float>({1, 2, 3, 4, 5, 6});
  const Layout l = contiguous({2, 3});
  auto by_col = ok(src.index_select(storage_of<uint32_t>({2, 0}), l, contiguous({2}), 1));
  EXPECT_EQ(values_of<float>(by_col), (std::vector<float>{3, 1, 6, 4}));
  auto by_row = ok(src.index_select(storage_of<int64_t>({1, 1, 0}), l, contiguous({3}), 0));
  EXPECT_EQ(values_of<float>(by_row), (std::vector<float>{4, 5, 6, 4, 5, 6, 1, 2, 3}));
}

TEST(CpuIndexSelect, IndexLayoutStrideAndOffsetAreHonoured) {
  const CpuStorage src = storage_of<int32_t>({10, 20, 30});
  // Stride 0: one index broadcast to three entries.
  auto bc =
      ok(src.index_select(storage_of<uint8_t>({2}), contiguous({3}), Layout(Shape{3}, {0}, 0), 0));
  EXPECT_EQ(values_of<int32_t>(bc), (std::vector<int32_t>{30, 30, 30}));
  // Start offset 1, stride 2: elements 1, 3, 5 of the index buffer.
  auto sp = ok(src.index_select(storage_of<uint32_t>({9, 0, 9, 2, 9, 1}), contiguous({3}),
                                Layout(Shape{3}, {2}, 1), 0));
  EXPECT_EQ(values_of<int32_t>(sp), (std::vector<int32_t>{10, 30, 20}));
}

TEST(CpuIndexSelect, NullIndexGivesZerosAndIsNeverRangeChecked) {
  // S = 300 > 255: the U8 null index still names no position.
  std::vector<float> big(300 * 2, 7.0f);
  const CpuStorage src = storage_of<float>(big);
  auto u8 =
      ok(src.index_select(storage_of<uint8_t>({255, 1}), contiguous({300, 2}), contiguous({2}), 0));
  EXPECT_EQ(values_of<float>(u8), (std::vector<float>{0, 0, 7, 7}));
  auto u32 = ok(src.index_select(storage_of<uint32_t>({std::numeric_limits<uint32_t>::max()}),
                                 contiguous({300, 2}), contiguous({1}), 0));
  EXPECT_EQ(values_of<float>(u32), (std::vector<float>{0, 0}));
  // S = 0 with only null indices: zeros, no error.
  const CpuStorage empty = storage_of<float>({});
  auto i64 = ok(empty.index_select(storage_of<int64_t>({std::numeric_limits<int64_t>::max()}),
                                   contiguous({2, 0}), contiguous({1}), 1));
  EXPECT_EQ(values_of<float>(i64), (std::vector<float>{0, 0}));
}

TEST(CpuIndexSelect, OutOfRangeIndicesFailWithTheirPosition) {
  const CpuStorage src = storage_of<float>({1, 2, 3, 4, 5});
  struct Case {
    CpuStorage ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {storage_of<uint32_t>({0, 5}), "index-select invalid index 5 with dim size 5"},
      {storage_of<uint32_t>({7}), "index-select invalid index 7 with dim size 5"},
      {storage_of<int64_t>({-1}), "index-select invalid index 18446744073709551615 with dim size 5"},
      {storage_of<int64_t>({std::numeric_limits<int64_t>::min()}),
       "index-select invalid index 9223372036854775808 with dim size 5"},
      {storage_of<uint8_t>({254}), "index-select invalid index 254 with dim size 5"},
  };
  for (const Case& c : cases) {
    auto r = src.index_select(c.ids, contiguous({5}), contiguous({c.ids.len()}), 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(err(r).message(), c.message);
    EXPECT_EQ(err(r).kind(), ErrorKind::InvalidIndex);
  }
  // Position 4 (the last) is fine.
  EXPECT_TRUE(src.index_select(storage_of<uint32_t>({4}), contiguous({5}), contiguous({1}), 0));
}

TEST(CpuIndexSelect, EmptyExtentsDecideWhetherIndicesAreRead) {
  const CpuStorage none = storage_of<float>({});
  // L = 0: nothing read, a bad index passes.
  auto l0 =
      ok(none.index_select(storage_of<uint32_t>({99}), contiguous({0, 3}), contiguous({1}), 1));
  EXPECT_TRUE(values_of<float>(l0).empty());
  // R = 0: every index is still checked.
  auto r0 = none.index_select(storage_of<uint32_t>({3}), contiguous({3, 0}), contiguous({1}), 0);
  ASSERT_FALSE(r0);
  EXPECT_EQ(err(r0).message(), "index-select invalid index 3 with dim size 3");
  // No indices: size 0 along the dimension.
  const CpuStorage src = storage_of<float>({1, 2});
  auto n0 = ok(src.index_select(storage_of<uint32_t>({}), contiguous({2}), contiguous({0}), 0));
  EXPECT_TRUE(values_of<float>(n0).empty());
}

TEST(CpuIndexSelect, RefusalsComeInTheirOrder) {
  const CpuStorage src = storage_of<float>({1, 2, 3, 4, 5, 6});
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(6, 0));
  struct Case {
    const CpuStorage* src;
    CpuStorage ids;
    Layout l;
    Layout ids_l;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&src, storage_of<int32_t>({0}), contiguous({2, 3}), contiguous({1}),
       "unsupported dtype I32 for op index-select"},
      {&f4, storage_of<int32_t>({0}), contiguous({2, 3}), contiguous({1}),
       "unsupported dtype I32 for op index-select"},
      {&src, storage_of<float>({0}), contiguous({2, 3}), contiguous({1}),
       "unsupported dtype F32 for op index-select"},
      {&f4, storage_of<uint32_t>({0}), contiguous({2, 3}), contiguous({1}),
       "unsupported dtype F4 for op map1"},
      {&src, storage_of<uint32_t>(std::vector<uint32_t>(12, 0)), transposed(2, 3),
       contiguous({3, 4}), "index-select only supports contiguous tensors"},
      {&src, storage_of<uint32_t>(std::vector<uint32_t>(12, 0)), contiguous({2, 3}),
       contiguous({3, 4}), "unexpected rank, expected: 1, got: 2 ([3, 4])"},
      // Empty, but its strides are not the row-major ones of [2, 0].
      {&src, storage_of<uint32_t>({0}), Layout(Shape{2, 0}, {5, 1}, 0), contiguous({1}),
       "index-select only supports contiguous tensors"},
  };
  for (const Case& c : cases) {
    auto r = c.src->index_select(c.ids, c.l, c.ids_l, 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(err(r).message(), c.message);
  }
}

TEST(CpuIndexSelect, NarrowedSourceAndBitExactValues) {
  const float nan = std::bit_cast<float>(0x7FC01234u);
  const CpuStorage src = storage_of<float>({9, 9, -0.0f, nan});
  // Rows 1.. of a [2, 2] buffer: start offset 2, still contiguous.
  auto r = ok(src.index_select(storage_of<uint8_t>({0, 0}), Layout(Shape{1, 2}, {2, 1}, 2),
                               contiguous({2}), 0));
  const auto v = values_of<float>(r);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(std::bit_cast<uint32_t>(v[0]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(v[1]), 0x7FC01234u);
}

// ---- gather ----

TEST(CpuGather, PicksOneElementPerIndex) {
  const CpuStorage src = storage_of<int32_t>({1, 2, 3, 4});
  auto d0 =
      ok(src.gather(contiguous({2, 2}), storage_of<uint32_t>({0, 1, 1, 0}), contiguous({2, 2}), 0));
  EXPECT_EQ(values_of<int32_t>(d0), (std::vector<int32_t>{1, 4, 3, 2}));
  auto d1 =
      ok(src.gather(contiguous({2, 2}), storage_of<int64_t>({0, 0, 1, 0}), contiguous({2, 2}), 1));
  EXPECT_EQ(values_of<int32_t>(d1), (std::vector<int32_t>{1, 1, 4, 3}));
  // Index longer than the source along the dimension.
  const CpuStorage six = storage_of<int32_t>({1, 2, 3, 4, 5, 6});
  auto wide = ok(six.gather(contiguous({2, 3}), storage_of<uint8_t>({2, 1, 0, 0, 2, 0, 0, 1, 1, 2}),
                            contiguous({2, 5}), 1));
  EXPECT_EQ(values_of<int32_t>(wide), (std::vector<int32_t>{3, 2, 1, 1, 3, 4, 4, 5, 5, 6}));
}

TEST(CpuGather, SmallerIndexReadsTheElementWithTheSameCoordinates) {
  // Source [3, 4]: index [2, 2] along dimension 0 reads columns 0 and 1 of
  // the rows it names, not a re-packed run of the source.
  std::vector<int32_t> v(12);
  for (int i = 0; i < 12; ++i) v[i] = i;
  const CpuStorage src = storage_of<int32_t>(v);
  auto r =
      ok(src.gather(contiguous({3, 4}), storage_of<uint32_t>({2, 1, 0, 2}), contiguous({2, 2}), 0));
  EXPECT_EQ(values_of<int32_t>(r), (std::vector<int32_t>{8, 5, 0, 9}));
  // Along dimension 1 with fewer rows: row p of the index reads row p.
  auto c = ok(src.gather(contiguous({3, 4}), storage_of<uint32_t>({3, 0}), contiguous({2, 1}), 1));
  EXPECT_EQ(values_of<int32_t>(c), (std::vector<int32_t>{3, 4}));
}

TEST(CpuGather, NullOutOfRangeAndNegativeIndices) {
  const CpuStorage src = storage_of<float>({1, 2, 3});
  auto nul = ok(src.gather(contiguous({3}), storage_of<uint8_t>({255, 2}), contiguous({2}), 0));
  EXPECT_EQ(values_of<float>(nul), (std::vector<float>{0, 3}));
  struct Case {
    CpuStorage ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {storage_of<uint32_t>({3}), "gather invalid index 3 with dim size 3"},
      {storage_of<int64_t>({0, -1}), "gather invalid index 18446744073709551615 with dim size 3"},
      // The first bad index in row-major order is reported.
      {storage_of<uint32_t>({0, 9, 4}), "gather invalid index 9 with dim size 3"},
      {storage_of<int16_t>({0}), "unsupported dtype I16 for op gather"},
      {storage_of<int32_t>({0}), "unsupported dtype I32 for op gather"},
  };
  for (const Case& c : cases) {
    auto r = src.gather(contiguous({3}), c.ids, contiguous({c.ids.len()}), 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(err(r).message(), c.message);
  }
  // Size 0 along the dimension: null indices pass, 0 does not.
  const CpuStorage none = storage_of<float>({});
  EXPECT_TRUE(none.gather(contiguous({0}), storage_of<int64_t>({std::numeric_limits<int64_t>::max()}),
                          contiguous({1}), 0));
  auto zero = none.gather(contiguous({0}), storage_of<int64_t>({0}), contiguous({1}), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(err(zero).message(), "gather invalid index 0 with dim size 0");
}

TEST(CpuGather, LayoutsMustBeContiguous) {
  const CpuStorage src = storage_of<float>({1, 2, 3, 4, 5, 6});
  const CpuStorage ids = storage_of<uint32_t>({0, 0, 0, 0, 0, 0});
  auto as_src = src.gather(transposed(2, 3), ids, contiguous({3, 2}), 0);
  ASSERT_FALSE(as_src);
  EXPECT_EQ(err(as_src).message(), "gather only supports contiguous tensors");
  auto as_ids = src.gather(contiguous({3, 2}), ids, transposed(2, 3), 0);
  ASSERT_FALSE(as_ids);
  EXPECT_EQ(err(as_ids).message(), "gather only supports contiguous tensors");
  const CpuStorage f8 = CpuStorage::from_packed_bytes(DType::F8E8M0, Vec<uint8_t>(6, 0));
  auto so = f8.gather(contiguous({6}), ids, contiguous({6}), 0);
  ASSERT_FALSE(so);
  EXPECT_EQ(err(so).message(), "unsupported dtype F8E8M0 for op map1");
  // An empty index shape reads nothing.
  auto empty = src.gather(contiguous({6}), storage_of<uint32_t>({}), contiguous({0}), 0);
  ASSERT_TRUE(empty);
}

// ---- scatter_set / scatter_add_set ----

TEST(CpuScatter, SetKeepsTheLastWriteAddAccumulates) {
  CpuStorage set = storage_of<float>({10, 20, 30});
  ASSERT_TRUE(set.scatter_set(contiguous({3}), storage_of<uint32_t>({1, 1}), contiguous({2}),
                              storage_of<float>({1, 2}), contiguous({2}), 0));
  EXPECT_EQ(values_of<float>(set), (std::vector<float>{10, 2, 30}));
  CpuStorage add = storage_of<float>({10, 20, 30});
  ASSERT_TRUE(add.scatter_add_set(contiguous({3}), storage_of<int16_t>({1, 1}), contiguous({2}),
                                  storage_of<float>({1, 2}), contiguous({2}), 0));
  EXPECT_EQ(values_of<float>(add), (std::vector<float>{10, 23, 30}));
}

TEST(CpuScatter, AlongAnInnerDimensionWithMoreIndexRowsThanDestinationRows) {
  // Destination [2, 2], source and index [2, 3] along dimension 1.
  CpuStorage dst = storage_of<int32_t>({0, 0, 0, 0});
  ASSERT_TRUE(dst.scatter_add_set(contiguous({2, 2}), storage_of<int64_t>({0, 1, 0, 1, 1, 1}),
                                  contiguous({2, 3}), storage_of<int32_t>({1, 2, 3, 4, 5, 6}),
                                  contiguous({2, 3}), 1));
  EXPECT_EQ(values_of<int32_t>(dst), (std::vector<int32_t>{4, 2, 0, 15}));
}

TEST(CpuScatter, NullIndexIsSkippedInBothModes) {
  for (bool add : {false, true}) {
    CpuStorage dst = storage_of<int32_t>({1, 2});
    const CpuStorage src = storage_of<int32_t>({7, 8});
    auto r = add ? dst.scatter_add_set(contiguous({2}), storage_of<uint8_t>({255, 0}),
                                       contiguous({2}), src, contiguous({2}), 0)
                 : dst.scatter_set(contiguous({2}), storage_of<uint8_t>({255, 0}),
                                   contiguous({2}), src, contiguous({2}), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(values_of<int32_t>(dst), add ? (std::vector<int32_t>{9, 2}) : (std::vector<int32_t>{8, 2}));
  }
  // N = 0: only null indices are accepted.
  CpuStorage none = storage_of<int32_t>({});
  EXPECT_TRUE(none.scatter_add_set(contiguous({0}), storage_of<int32_t>({2147483647}),
                                   contiguous({1}), storage_of<int32_t>({5}), contiguous({1}), 0));
  auto bad = none.scatter_add_set(contiguous({0}), storage_of<int32_t>({0}), contiguous({1}),
                                  storage_of<int32_t>({5}), contiguous({1}), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(err(bad).message(), "scatter invalid index 0 with dim size 0");
}

TEST(CpuScatter, BadIndicesStopTheWalkWithoutWritingOutside) {
  struct Case {
    bool add;
    CpuStorage ids;
    std::string message;
    std::vector<float> after;  // elements written before the failure stay written
  };
  const std::vector<Case> cases = {
      {false, storage_of<uint32_t>({0, 3}), "scatter invalid index 3 with dim size 3", {7, 2, 3}},
      {false, storage_of<int64_t>({-1, 0}), "scatter invalid index 18446744073709551615 with dim size 3", {1, 2, 3}},
      {true, storage_of<int16_t>({2, -1}), "scatter invalid index 18446744073709551615 with dim size 3", {1, 2, 10}},
      {true, storage_of<int32_t>({0, 1000}), "scatter invalid index 1000 with dim size 3", {8, 2, 3}},
      {false, storage_of<int16_t>({0, 0}), "unsupported dtype I16 for op scatter", {1, 2, 3}},
      {false, storage_of<int32_t>({0, 0}), "unsupported dtype I32 for op scatter", {1, 2, 3}},
      {true, storage_of<float>({0, 0}), "unsupported dtype F32 for op scatter-add", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    CpuStorage dst = storage_of<float>({1, 2, 3});
    const CpuStorage src = storage_of<float>({7, 8});
    auto r = c.add ? dst.scatter_add_set(contiguous({3}), c.ids, contiguous({2}), src,
                                         contiguous({2}), 0)
                   : dst.scatter_set(contiguous({3}), c.ids, contiguous({2}), src, contiguous({2}), 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(err(r).message(), c.message);
    EXPECT_EQ(values_of<float>(dst), c.after) << c.message;
  }
}

TEST(CpuScatter, ValueTypesAndLayoutsAreChecked) {
  const CpuStorage ids = storage_of<uint32_t>({0, 1});
  CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(2, 0));
  const CpuStorage f4_src = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(2, 0));
  auto so = f4.scatter_set(contiguous({2}), ids, contiguous({2}), f4_src, contiguous({2}), 0);
  ASSERT_FALSE(so);
  EXPECT_EQ(err(so).message(), "dtype mismatch in scatter, lhs: F4, rhs: F4");
  CpuStorage f32 = storage_of<float>({0, 0});
  auto mix = f32.scatter_add_set(contiguous({2}), ids, contiguous({2}), storage_of<f16>({f16::from_f32(1), f16::from_f32(1)}),
                                 contiguous({2}), 0);
  ASSERT_FALSE(mix);
  EXPECT_EQ(err(mix).message(), "dtype mismatch in scatter, lhs: F32, rhs: F16");
  CpuStorage m = storage_of<float>({0, 0, 0, 0, 0, 0});
  auto tr = m.scatter_set(contiguous({2, 3}), storage_of<uint32_t>({0, 0, 0, 0, 0, 0}),
                          transposed(3, 2), storage_of<float>({1, 2, 3, 4, 5, 6}), contiguous({2, 3}), 0);
  ASSERT_FALSE(tr);
  EXPECT_EQ(err(tr).message(), "scatter only supports contiguous tensors");
  // A destination with a start offset: positions count from it.
  CpuStorage off = storage_of<float>({5, 5, 0, 0});
  ASSERT_TRUE(off.scatter_set(Layout(Shape{2}, {1}, 2), storage_of<uint32_t>({1}), contiguous({1}),
                              storage_of<float>({9}), contiguous({1}), 0));
  EXPECT_EQ(values_of<float>(off), (std::vector<float>{5, 5, 0, 9}));
}

TEST(CpuScatter, AdditionRoundsAndWrapsPerType) {
  auto add_one = [](CpuStorage dst, CpuStorage src) {
    EXPECT_TRUE(dst.scatter_add_set(contiguous({1}), storage_of<uint32_t>({0}), contiguous({1}),
                                    src, contiguous({1}), 0));
    return dst;
  };
  EXPECT_EQ(values_of<uint8_t>(add_one(storage_of<uint8_t>({250}), storage_of<uint8_t>({10}))),
            (std::vector<uint8_t>{4}));
  EXPECT_EQ(values_of<int16_t>(add_one(storage_of<int16_t>({32767}), storage_of<int16_t>({1}))),
            (std::vector<int16_t>{-32768}));
  // BF16: 1 + 2^-8 is a tie that rounds to even (1); 1 + 2^-7 + 2^-8 rounds up.
  auto bf = [](float v) { return bf16::from_f32(v); };
  EXPECT_EQ(values_of<bf16>(add_one(storage_of<bf16>({bf(1.0f)}), storage_of<bf16>({bf(0.00390625f)})))[0].bits,
            bf(1.0f).bits);
  EXPECT_EQ(values_of<bf16>(add_one(storage_of<bf16>({bf(1.0078125f)}), storage_of<bf16>({bf(0.00390625f)})))[0].bits,
            bf(1.015625f).bits);
  auto f8 = [](float v) { return f8e4m3::from_f32(v); };
  EXPECT_EQ(values_of<f8e4m3>(add_one(storage_of<f8e4m3>({f8(448)}), storage_of<f8e4m3>({f8(448)})))[0].bits,
            0x7E);
}

// ---- index_add ----

TEST(CpuIndexAdd, AddsSlicesIntoACopy) {
  const CpuStorage dst = storage_of<float>({0, 0, 0, 0, 0, 0, 0, 0});  // [4, 2]
  auto r = ok(dst.index_add(contiguous({4, 2}), storage_of<uint32_t>({1, 1, 3}), contiguous({3}),
                            storage_of<float>({1, 2, 3, 4, 5, 6}), contiguous({3, 2}), 0));
  EXPECT_EQ(values_of<float>(r), (std::vector<float>{0, 0, 4, 6, 0, 0, 5, 6}));
  EXPECT_EQ(values_of<float>(dst), std::vector<float>(8, 0));
  // Along dimension 1, a transposed destination read in its logical order.
  const CpuStorage m = storage_of<int32_t>({1, 2, 3, 4, 5, 6});  // [2, 3], viewed as [3, 2]
  auto t = ok(m.index_add(transposed(2, 3), storage_of<int64_t>({1}), contiguous({1}),
                          storage_of<int32_t>({10, 20, 30}), contiguous({3, 1}), 1));
  EXPECT_EQ(values_of<int32_t>(t), (std::vector<int32_t>{1, 14, 2, 25, 3, 36}));
  // No indices: a contiguous copy.
  auto none = ok(m.index_add(transposed(2, 3), storage_of<uint8_t>({}), contiguous({0}),
                             storage_of<int32_t>({}), contiguous({3, 0}), 1));
  EXPECT_EQ(values_of<int32_t>(none), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
}

TEST(CpuIndexAdd, NullIndexSkipsItsSliceEvenWithoutRows) {
  const CpuStorage dst = storage_of<uint8_t>({200, 1});
  auto r = ok(dst.index_add(contiguous({2}), storage_of<int32_t>({2147483647, 0}), contiguous({2}),
                            storage_of<uint8_t>({50, 100}), contiguous({2}), 0));
  EXPECT_EQ(values_of<uint8_t>(r), (std::vector<uint8_t>{44, 1}));
  const CpuStorage empty = storage_of<float>({});
  EXPECT_TRUE(empty.index_add(contiguous({0}), storage_of<int16_t>({32767}), contiguous({1}),
                              storage_of<float>({1}), contiguous({1}), 0));
}

TEST(CpuIndexAdd, FailuresAndTheirOrder) {
  const CpuStorage dst = storage_of<float>({0, 0, 0});
  const CpuStorage src = storage_of<float>({1, 2});
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(3, 0));
  struct Case {
    const CpuStorage* dst;
    CpuStorage ids;
    Layout ids_l;
    CpuStorage src;
    Layout src_l;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&dst, storage_of<uint32_t>({0, 3}), contiguous({2}), storage_of<float>({1, 2}), contiguous({2}),
       "index-add invalid index 3 with dim size 3"},
      {&dst, storage_of<int64_t>({-1, 0}), contiguous({2}), storage_of<float>({1, 2}), contiguous({2}),
       "index-add invalid index 18446744073709551615 with dim size 3"},
      {&dst, storage_of<int64_t>({std::numeric_limits<int64_t>::min(), 0}), contiguous({2}),
       storage_of<float>({1, 2}), contiguous({2}), "index-add invalid index 9223372036854775808 with dim size 3"},
      {&dst, storage_of<float>({0, 0}), contiguous({2}), storage_of<float>({1, 2}), contiguous({2}),
       "unsupported dtype F32 for op index-add"},
      // A strided index layout is refused even when the value types also differ.
      {&dst, storage_of<uint32_t>({0, 0, 0, 0}), Layout(Shape{2}, {2}, 0), storage_of<int32_t>({1, 2}),
       contiguous({2}), "index-add only supports contiguous tensors"},
      // A source of another type is reported even when it is also strided.
      {&dst, storage_of<uint32_t>({0, 0}), contiguous({2}), storage_of<int32_t>({1, 2, 3, 4}),
       Layout(Shape{2}, {2}, 0), "dtype mismatch in index-add, lhs: F32, rhs: I32"},
      {&f4, storage_of<uint32_t>({0, 0}), contiguous({2}),
       CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>(2, 0)), contiguous({2}),
       "dtype mismatch in index-add, lhs: F4, rhs: F4"},
      {&dst, storage_of<uint32_t>({0, 0}), contiguous({2}), storage_of<float>({1, 2, 3, 4}),
       Layout(Shape{2}, {2}, 0), "index-add only supports contiguous tensors"},
  };
  for (const Case& c : cases) {
    auto r = c.dst->index_add(contiguous({3}), c.ids, c.ids_l, c.src, c.src_l, 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(err(r).message(), c.message);
  }
  (void)src;
}

TEST(CpuIndexAdd, HalfTypesRoundAfterEveryAddition) {
  auto bf = [](float v) { return bf16::from_f32(v); };
  const CpuStorage dst = storage_of<bf16>({bf(1.0f), bf(1.0078125f)});
  auto r = ok(dst.index_add(contiguous({1, 2}), storage_of<uint32_t>({0}), contiguous({1}),
                            storage_of<bf16>({bf(0.00390625f), bf(0.00390625f)}),
                            contiguous({1, 2}), 0));
  const auto v = values_of<bf16>(r);
  EXPECT_EQ(v[0].bits, bf(1.0f).bits);
  EXPECT_EQ(v[1].bits, bf(1.015625f).bits);
}

}  // namespace
}  // namespace tessra_core
