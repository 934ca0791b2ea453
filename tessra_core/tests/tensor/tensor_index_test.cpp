// Tensor::index_select, gather, scatter, scatter_add, index_add and the
// multi-index access i() / index().
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/indexer.h"
#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

// ---- index_select ----

TEST(TensorIndexSelect, SelectsRowsAsAnEmbeddingLookupDoes) {
  const Tensor table = iota(Shape{4, 3});
  auto r = ok(table.index_select(tensor<uint32_t>({2, 0, 2}, Shape{3}), 0));
  EXPECT_EQ(r.dims(), (Sizes{3, 3}));
  EXPECT_EQ(values(r), (std::vector<float>{6, 7, 8, 0, 1, 2, 6, 7, 8}));
  auto none = ok(table.index_select(tensor<uint32_t>({}, Shape{0}), 0));
  EXPECT_EQ(none.dims(), (Sizes{0, 3}));
  // The last dimension of a rank-3 tensor by D::Last.
  auto last = ok(iota(Shape{2, 2, 3}).index_select(tensor<int64_t>({2}, Shape{1}), D::Last));
  EXPECT_EQ(values(last), (std::vector<float>{2, 5, 8, 11}));
}

TEST(TensorIndexSelect, Refusals) {
  const Tensor table = iota(Shape{4, 3});
  struct Case {
    Tensor ids;
    Dim dim;
    std::string message;
  };
  const std::vector<Case> cases = {
      {tensor<uint32_t>({0, 1, 2}, Shape{1, 3}), 0,
       "shape mismatch in index-select, lhs: [4, 3], rhs: [1, 3]"},
      {tensor<uint32_t>({0}, Shape{}), 0, "shape mismatch in index-select, lhs: [4, 3], rhs: []"},
      // The dimension is resolved first.
      {tensor<uint32_t>({0}, Shape{}), 2, "index-select: dimension index 2 out of range for shape [4, 3]"},
      {tensor<uint32_t>({4}, Shape{1}), 0, "index-select invalid index 4 with dim size 4"},
      {tensor<int64_t>({-1}, Shape{1}), 0, "index-select invalid index 18446744073709551615 with dim size 4"},
      {tensor<int32_t>({0}, Shape{1}), 0, "unsupported dtype I32 for op index-select"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(table.index_select(c.ids, c.dim)), c.message);
  // The null index selects a row of zeros.
  auto z = ok(table.index_select(tensor<uint32_t>({4294967295u, 1}, Shape{2}), 0));
  EXPECT_EQ(values(z), (std::vector<float>{0, 0, 0, 3, 4, 5}));
  EXPECT_EQ(message(ok(iota(Shape{3, 2}).t()).index_select(tensor<uint32_t>({0}, Shape{1}), 0)),
            "index-select only supports contiguous tensors");
}

// ---- gather ----

TEST(TensorGather, ShapesAlongAndOutsideTheDimension) {
  const Tensor src = iota(Shape{2, 3});
  auto r = ok(src.gather(tensor<uint32_t>({2, 0}, Shape{2, 1}), 1));
  EXPECT_EQ(r.dims(), (Sizes{2, 1}));
  EXPECT_EQ(values(r), (std::vector<float>{2, 3}));
  auto wide = ok(src.gather(tensor<uint32_t>(std::vector<uint32_t>(10, 1), Shape{2, 5}), 1));
  EXPECT_EQ(wide.dims(), (Sizes{2, 5}));
  auto small = ok(src.gather(tensor<uint32_t>({1}, Shape{1, 1}), 1));
  EXPECT_EQ(values(small), (std::vector<float>{1}));
  EXPECT_EQ(message(src.gather(tensor<uint32_t>({0, 0, 0}, Shape{3, 1}), 1)),
            "shape mismatch in gather, lhs: [2, 3], rhs: [3, 1]");
  EXPECT_EQ(message(src.gather(tensor<uint32_t>({0, 0}, Shape{2}), 1)),
            "shape mismatch in gather, lhs: [2, 3], rhs: [2]");
  EXPECT_EQ(message(src.gather(tensor<uint32_t>({3, 0}, Shape{2, 1}), 1)),
            "gather invalid index 3 with dim size 3");
}

// ---- scatter / scatter_add ----

TEST(TensorScatter, WritesIntoACopyAndLeavesTheInputAlone) {
  const Tensor dst = ok(Tensor::zeros(Shape{2, 5}, DType::F32, Device::cpu()));
  const Tensor src = iota(Shape{2, 2}, 1.0f);
  const Tensor ids = tensor<int64_t>({4, 0, 1, 1}, Shape{2, 2});
  auto set = ok(dst.scatter(ids, src, 1));
  EXPECT_EQ(values(set), (std::vector<float>{2, 0, 0, 0, 1, 0, 4, 0, 0, 0}));
  auto add = ok(dst.scatter_add(ids, src, 1));
  EXPECT_EQ(values(add), (std::vector<float>{2, 0, 0, 0, 1, 0, 7, 0, 0, 0}));
  EXPECT_EQ(values(dst), std::vector<float>(10, 0));
  // A transposed destination gives a contiguous result with the right values.
  const Tensor t = ok(iota(Shape{3, 2}).t());  // [[0, 2, 4], [1, 3, 5]]
  auto tr =
      ok(t.scatter(tensor<uint32_t>({2, 0}, Shape{2, 1}), tensor({9.0f, 8.0f}, Shape{2, 1}), 1));
  EXPECT_TRUE(tr.is_contiguous());
  EXPECT_EQ(values(tr), (std::vector<float>{0, 2, 9, 8, 3, 5}));
  EXPECT_EQ(values(t), (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

TEST(TensorScatter, ShapeChecksAndIndexFaults) {
  const Tensor dst = ok(Tensor::zeros(Shape{2, 5}, DType::F32, Device::cpu()));
  struct Case {
    Tensor ids;
    Tensor src;
    std::string message;
  };
  const std::vector<Case> cases = {
      {iota<uint32_t>(Shape{2, 3}), iota(Shape{2, 2}),
       "shape mismatch in scatter (indexes, src), lhs: [2, 3], rhs: [2, 2]"},
      {iota<uint32_t>(Shape{3, 2}), iota(Shape{3, 2}),
       "shape mismatch in scatter (self, src), lhs: [2, 5], rhs: [3, 2]"},
      // Source of another rank: named even when the ids differ as well.
      {iota<uint32_t>(Shape{7}), iota(Shape{2, 2, 1}),
       "shape mismatch in scatter (self, src), lhs: [2, 5], rhs: [2, 2, 1]"},
      {tensor<uint32_t>({5, 0}, Shape{2, 1}), iota(Shape{2, 1}), "scatter invalid index 5 with dim size 5"},
      {tensor<int64_t>({0, -3}, Shape{2, 1}), iota(Shape{2, 1}),
       "scatter invalid index 18446744073709551613 with dim size 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(dst.scatter(c.ids, c.src, 1)), c.message);
    EXPECT_EQ(message(dst.scatter_add(c.ids, c.src, 1)), c.message);
  }
  EXPECT_EQ(message(dst.scatter(iota<uint32_t>(Shape{2, 2}), iota(Shape{2, 2}), 2)),
            "scatter: dimension index 2 out of range for shape [2, 5]");
  EXPECT_EQ(message(dst.scatter_add(iota<uint32_t>(Shape{2, 2}), iota(Shape{2, 2}), 2)),
            "scatter-add: dimension index 2 out of range for shape [2, 5]");
  // I16 indices: refused for scatter, accepted for scatter_add.
  const Tensor i16 = tensor<int16_t>({0, 1}, Shape{2, 1});
  EXPECT_EQ(message(dst.scatter(i16, iota(Shape{2, 1}), 1)), "unsupported dtype I16 for op scatter");
  EXPECT_TRUE(dst.scatter_add(i16, iota(Shape{2, 1}), 1));
}

// ---- index_add ----

TEST(TensorIndexAdd, AddsSourceRowsAtTheirIndices) {
  const Tensor dst = ok(Tensor::zeros(Shape{4, 3}, DType::F32, Device::cpu()));
  auto r = ok(dst.index_add(tensor<uint32_t>({1, 1}, Shape{2}), iota(Shape{2, 3}, 1.0f), 0));
  EXPECT_EQ(values(r), (std::vector<float>{0, 0, 0, 5, 7, 9, 0, 0, 0, 0, 0, 0}));
  struct Case {
    Tensor ids;
    Tensor src;
    std::string message;
  };
  const std::vector<Case> cases = {
      {tensor<uint32_t>({1, 1, 2}, Shape{3}), iota(Shape{2, 3}),
       "shape mismatch in index-add (ids, source)), lhs: [3], rhs: [2, 3]"},
      {tensor<uint32_t>({1, 1}, Shape{2, 1}), iota(Shape{2, 3}), "unexpected rank, expected: 1, got: 2 ([2, 1])"},
      {tensor<uint32_t>({1, 1}, Shape{2}), iota(Shape{2, 4}),
       "shape mismatch in index-add (self, source), lhs: [4, 3], rhs: [2, 4]"},
      {tensor<uint32_t>({1, 4}, Shape{2}), iota(Shape{2, 3}), "index-add invalid index 4 with dim size 4"},
      {tensor<int32_t>({-1, 0}, Shape{2}), iota(Shape{2, 3}),
       "index-add invalid index 18446744073709551615 with dim size 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(dst.index_add(c.ids, c.src, 0)), c.message);
}

TEST(TensorIndexOps, RecordsOnlyWhenAnInputTracks) {
  const Tensor plain = iota(Shape{3});
  const Tensor var = tensor({1.0f, 2.0f, 3.0f}, Shape{3}, true);
  const Tensor ids = tensor<uint32_t>({0}, Shape{1});
  EXPECT_TRUE(ok(plain.index_select(ids, 0)).op().is_none());
  auto rec = ok(var.index_select(ids, 0));
  ASSERT_TRUE(rec.op().has_op());
  EXPECT_EQ(rec.op().node()->inputs.size(), 2u);
  EXPECT_FALSE(rec.is_variable());
  auto sc = ok(plain.scatter_add(ids, tensor({5.0f}, Shape{1}, true), 0));
  EXPECT_EQ(sc.op().node()->inputs.size(), 3u);
}

TEST(TensorIndexOps, OperandsMayShareOneStorage) {
  // The positions are the values themselves: one storage read by both sides.
  const Tensor t = tensor<uint32_t>({2, 0, 1}, Shape{3});
  auto sel = ok(t.index_select(t, 0));
  EXPECT_EQ(values<uint32_t>(sel), (std::vector<uint32_t>{1, 2, 0}));
  auto gat = ok(t.gather(t, 0));
  EXPECT_EQ(values<uint32_t>(gat), (std::vector<uint32_t>{1, 2, 0}));
  auto add = ok(t.index_add(t, t, 0));
  EXPECT_EQ(values<uint32_t>(add), (std::vector<uint32_t>{2, 1, 3}));
  auto sc = ok(t.scatter_add(t, t, 0));
  EXPECT_EQ(values<uint32_t>(sc), (std::vector<uint32_t>{2, 1, 3}));
}

// ---- i() / index() ----

TEST(TensorMultiIndex, PositionsRangesAndIds) {
  const Tensor t = iota(Shape{3, 4, 5});
  auto p = ok(t.i(1, 2));
  EXPECT_EQ(p.dims(), (Sizes{5}));
  EXPECT_EQ(values(p), (std::vector<float>{30, 31, 32, 33, 34}));
  auto r = ok(iota(Shape{2, 6}).i(RangeFull{}, Range{1, 3}));
  EXPECT_EQ(r.dims(), (Sizes{2, 2}));
  EXPECT_EQ(values(r), (std::vector<float>{1, 2, 7, 8}));
  auto from = ok(t.i(RangeFrom{1}, RangeFull{}, 4));
  EXPECT_EQ(from.dims(), (Sizes{2, 4}));
  auto to = ok(t.i(RangeFull{}, RangeTo{2}));
  EXPECT_EQ(to.dims(), (Sizes{3, 2, 5}));
  auto backwards = ok(iota(Shape{6}).i(Range{4, 2}));
  EXPECT_EQ(backwards.dims(), (Sizes{0}));
  auto ids = ok(t.i(RangeFull{}, tensor<uint32_t>({3, 0}, Shape{2})));
  EXPECT_EQ(ids.dims(), (Sizes{3, 2, 5}));
  EXPECT_EQ(values(ids)[0], 15.0f);
  auto same = ok(t.i(RangeFull{}));
  EXPECT_EQ(same.id(), t.id());
  auto empty = ok(t.i());
  EXPECT_EQ(empty.id(), t.id());
}

TEST(TensorMultiIndex, Failures) {
  const Tensor m = iota(Shape{3, 5});
  EXPECT_EQ(message(m.i(3)), "narrow invalid args start + len > dim_len: [3, 5], dim: 0, start: 3, len:1");
  EXPECT_EQ(message(iota(Shape{6}).i(RangeTo{8})),
            "narrow invalid args start + len > dim_len: [6], dim: 0, start: 0, len:8");
  EXPECT_EQ(message(m.i(RangeFull{}, tensor<uint32_t>({0, 1}, Shape{1, 2}))),
            "multi-dimensional tensor indexing is not supported");
  EXPECT_EQ(message(m.i(RangeFull{}, tensor<uint32_t>({1}, Shape{}))),
            "multi-dimensional tensor indexing is not supported");
  // More indexers than dimensions.
  EXPECT_EQ(message(m.i(0, 0, 0)), "narrow: dimension index 0 out of range for shape []");
  EXPECT_FALSE(m.i(RangeFull{}, RangeFull{}, RangeFull{}));
  EXPECT_EQ(message(m.i(RangeFull{}, RangeFull{}, tensor<uint32_t>({0}, Shape{1}))),
            "index-select: dimension index 2 out of range for shape [3, 5]");
  const TensorIndexer invalid(TensorIndexer::Invalid{Error::msg(std::string("bad"))});
  EXPECT_EQ(message(m.index(std::span<const TensorIndexer>(&invalid, 1))), "indexing error bad");
  // An open bound past the largest position saturates and fails in narrow.
  const TensorIndexer huge(TensorIndexer::Span{Bound::excluded(std::numeric_limits<std::size_t>::max()),
                                               Bound::unbounded()});
  EXPECT_FALSE(m.index(std::span<const TensorIndexer>(&huge, 1)));
}

}  // namespace
}  // namespace tessra_core
