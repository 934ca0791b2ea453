// Tensor::cat and Tensor::stack (the three copy roads), and the slice writes
// slice_set (in place) and slice_assign / slice_scatter0 (into a copy).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

// ---- cat ----

TEST(TensorCat, JoinsAlongTheLastDimensionRowByRow) {
  const Tensor a = iota(Shape{2, 3});
  const Tensor b = iota(Shape{2, 4}, 100.0f);
  auto r = ok(Tensor::cat({a, b}, 1));
  EXPECT_EQ(r.dims(), (Sizes{2, 7}));
  EXPECT_TRUE(r.is_contiguous());
  EXPECT_EQ(values(r), (std::vector<float>{0, 1, 2, 100, 101, 102, 103,  //
                                            3, 4, 5, 104, 105, 106, 107}));
  auto by_d = ok(Tensor::cat({a, b}, D::Last));
  EXPECT_EQ(values(by_d), values(r));
}

TEST(TensorCat, JoinsAlongDimensionZeroAndAMiddleDimension) {
  auto r0 = ok(Tensor::cat({iota(Shape{1, 2}), iota(Shape{2, 2}, 10.0f)}, 0));
  EXPECT_EQ(values(r0), (std::vector<float>{0, 1, 10, 11, 12, 13}));
  // [2, 3, 4] and [2, 5, 4] at dim 1: rows of 12 and 20 elements.
  auto r1 = ok(Tensor::cat({iota(Shape{2, 3, 4}), iota(Shape{2, 5, 4}, 100.0f)}, 1));
  EXPECT_EQ(r1.dims(), (Sizes{2, 8, 4}));
  const auto v = values(r1);
  EXPECT_EQ(v[11], 11.0f);
  EXPECT_EQ(v[12], 100.0f);
  EXPECT_EQ(v[32], 12.0f);  // second outer row starts with the first input
  EXPECT_EQ(v[44], 120.0f);
}

TEST(TensorCat, OneInputIsReturnedUncheckedAndAnEmptyListFails) {
  const Tensor a = iota(Shape{2, 3});
  auto one = ok(Tensor::cat({a}, 7));
  EXPECT_EQ(one.id(), a.id());
  EXPECT_EQ(message(Tensor::cat(std::span<const Tensor>(), 0)), "cat expects at least one tensor");
  EXPECT_EQ(message(Tensor::stack(std::span<const Tensor>(), 0)),
            "stack expects at least one tensor");
}

TEST(TensorCat, ShapeFaultsComeBeforeTypeFaultsInTheirOrder) {
  const Tensor a = iota(Shape{2, 3});
  struct Case {
    std::vector<Tensor> inputs;
    Dim dim;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{a, iota(Shape{2, 4})}, 0,
       "shape mismatch in cat for dim 1, shape for arg 1: [2, 3] shape for arg 2: [2, 4]"},
      {{a, iota<int32_t>(Shape{3, 3})}, 1,
       "shape mismatch in cat for dim 0, shape for arg 1: [2, 3] shape for arg 2: [3, 3]"},
      {{a, iota<int32_t>(Shape{2, 3})}, 1, "dtype mismatch in cat, lhs: F32, rhs: I32"},
      {{a, iota(Shape{2})}, 1, "cat: dimension index 1 out of range for shape [2]"},
      {{a, iota(Shape{2})}, 0, "unexpected rank, expected: 2, got: 1 ([2])"},
      {{a, a}, 2, "cat: dimension index 2 out of range for shape [2, 3]"},
      {{a, a}, D::FromEnd(3), "cat: dimension index -3 out of range for shape [2, 3]"},
      {{iota(Shape{}), iota(Shape{})}, 0, "cat: dimension index 0 out of range for shape []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(Tensor::cat(std::span<const Tensor>(c.inputs), c.dim)), c.message);
  }
}

TEST(TensorCat, NonContiguousInputsTakeTheElementOrderRoads) {
  // Transposed views joined along their last dimension: transposed road,
  // correct values, a non-contiguous result.
  const Tensor a = ok(iota(Shape{3, 2}).t());  // [[0, 2, 4], [1, 3, 5]]
  const Tensor b = ok(iota(Shape{3, 2}, 10.0f).t());
  auto r = ok(Tensor::cat({a, b}, 1));
  EXPECT_FALSE(r.is_contiguous());
  EXPECT_EQ(values(r), (std::vector<float>{0, 2, 4, 10, 12, 14, 1, 3, 5, 11, 13, 15}));
  // Along dimension 0 they give a contiguous result.
  auto r0 = ok(Tensor::cat({a, b}, 0));
  EXPECT_TRUE(r0.is_contiguous());
  EXPECT_EQ(values(r0), (std::vector<float>{0, 2, 4, 1, 3, 5, 10, 12, 14, 11, 13, 15}));
}

TEST(TensorCat, NarrowedCacheViewsAreCopiedByRows) {
  // A [1, 2, 10, 4] buffer narrowed on dimension 2: packed from dim 2 inwards.
  const Tensor cache = iota(Shape{1, 2, 10, 4});
  const Tensor filled = ok(cache.narrow(2, 0, 3));
  ASSERT_FALSE(filled.is_contiguous());
  const Tensor step = iota(Shape{1, 2, 1, 4}, 1000.0f);
  auto r = ok(Tensor::cat({filled, step}, 2));
  EXPECT_TRUE(r.is_contiguous());
  EXPECT_EQ(r.dims(), (Sizes{1, 2, 4, 4}));
  const auto v = values(r);
  EXPECT_EQ(std::vector<float>(v.begin() + 12, v.begin() + 16),
            (std::vector<float>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(v[16], 40.0f);  // head 1 starts at row 10 of the buffer
  // Narrowed on dimension 1 and joined at dimension 2: no outer stride there,
  // the transposed road still gives the right values.
  const Tensor n1 = ok(iota(Shape{2, 10, 4}).narrow(1, 0, 6));
  auto t = ok(Tensor::cat({n1, n1}, 2));
  EXPECT_EQ(t.dims(), (Sizes{2, 6, 8}));
  EXPECT_EQ(values(t)[4], 0.0f);
  EXPECT_EQ(values(t)[8 * 6], 40.0f);
}

TEST(TensorCat, EmptyInputsContributeNothing) {
  auto r = ok(Tensor::cat({iota(Shape{2, 0}), iota(Shape{2, 2}), iota(Shape{2, 0})}, 1));
  EXPECT_EQ(values(r), (std::vector<float>{0, 1, 2, 3}));
  auto rows0 = ok(Tensor::cat({iota(Shape{0, 3}), iota(Shape{0, 1})}, 1));
  EXPECT_EQ(rows0.dims(), (Sizes{0, 4}));
}

TEST(TensorCat, RecordsOnlyWhenAnInputTracksAndHoldsEveryInput) {
  const Tensor plain = iota(Shape{2});
  auto none = ok(Tensor::cat({plain, plain}, 0));
  EXPECT_TRUE(none.op().is_none());
  const Tensor var = iota(Shape{2}, 0.0f, true);
  auto rec = ok(Tensor::cat({plain, var, plain}, 0));
  ASSERT_TRUE(rec.op().has_op());
  EXPECT_EQ(rec.op().node()->name, "cat");
  EXPECT_EQ(rec.op().node()->inputs.size(), 3u);
  EXPECT_FALSE(rec.is_variable());
  // Five inputs: joined in groups so that every record holds all it joined.
  std::vector<Tensor> five = {var, iota(Shape{1}, 10.0f), iota(Shape{1}, 20.0f),
                              iota(Shape{1}, 30.0f), iota(Shape{1}, 40.0f)};
  auto big = ok(Tensor::cat(std::span<const Tensor>(five), 0));
  EXPECT_EQ(values(big), (std::vector<float>{0, 1, 10, 20, 30, 40}));
  ASSERT_TRUE(big.op().has_op());
  EXPECT_EQ(big.op().node()->inputs.size(), 3u);
  EXPECT_EQ(big.op().node()->inputs[0].op().node()->inputs.size(), 3u);
}

TEST(TensorCat, ReferencesBehaveAsHandles) {
  const Tensor a = iota(Shape{2});
  const Tensor b = iota(Shape{1}, 5.0f);
  const std::vector<std::reference_wrapper<const Tensor>> refs = {a, b};
  auto r = ok(Tensor::cat(std::span<const std::reference_wrapper<const Tensor>>(refs), 0));
  EXPECT_EQ(values(r), (std::vector<float>{0, 1, 5}));
}

// ---- stack ----

TEST(TensorStack, InsertsTheNewDimension) {
  const Tensor a = iota(Shape{2, 3});
  const Tensor b = iota(Shape{2, 3}, 10.0f);
  auto last = ok(Tensor::stack({a, b}, 2));
  EXPECT_EQ(last.dims(), (Sizes{2, 3, 2}));
  EXPECT_EQ(values(last)[0], 0.0f);
  EXPECT_EQ(values(last)[1], 10.0f);
  auto by_d = ok(Tensor::stack({a, b}, D::Last));
  EXPECT_EQ(by_d.dims(), (Sizes{2, 3, 2}));
  auto first = ok(Tensor::stack({a, b}, 0));
  EXPECT_EQ(first.dims(), (Sizes{2, 2, 3}));
  auto scalars = ok(Tensor::stack({iota(Shape{}), iota(Shape{}, 4.0f), iota(Shape{}, 9.0f)}, 0));
  EXPECT_EQ(values(scalars), (std::vector<float>{0, 4, 9}));
  // One input: its unsqueezed view, no copy.
  auto one = ok(Tensor::stack({a}, 0));
  EXPECT_EQ(one.dims(), (Sizes{1, 2, 3}));
  EXPECT_TRUE(one.shares_storage_with(a));
  EXPECT_EQ(message(Tensor::stack({a}, 3)), "stack: dimension index 3 out of range for shape [2, 3]");
  EXPECT_EQ(message(Tensor::stack({a, iota(Shape{2, 4})}, 0)),
            "shape mismatch in cat for dim 2, shape for arg 1: [1, 2, 3] shape for arg 2: [1, 2, 4]");
}

// ---- slice_set ----

TEST(TensorSliceSet, WritesInPlaceSeenByEveryView) {
  const Tensor cache = ok(Tensor::zeros(Shape{1, 2, 4, 2}, DType::F32, Device::cpu()));
  const Tensor view = ok(cache.narrow(2, 0, 2));
  const Tensor step = iota(Shape{1, 2, 1, 2}, 1.0f);
  ASSERT_TRUE(cache.slice_set(step, 2, 1));
  EXPECT_EQ(values(cache), (std::vector<float>{0, 0, 1, 2, 0, 0, 0, 0,  //
                                               0, 0, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(values(view), (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
  // The last position fits; one more does not.
  EXPECT_TRUE(cache.slice_set(step, 2, 3));
  EXPECT_EQ(message(cache.slice_set(step, 2, 4)), "shape mismatch on target dim, dst: 4, src: 1 + 4");
  EXPECT_EQ(message(cache.slice_set(step, 2, std::numeric_limits<std::size_t>::max())),
            "shape mismatch on target dim, dst: 4, src: 1 + 18446744073709551615");
  // Size 0 along dim copies nothing, also at the very end.
  EXPECT_TRUE(
      cache.slice_set(ok(Tensor::zeros(Shape{1, 2, 0, 2}, DType::F32, Device::cpu())), 2, 4));
}

TEST(TensorSliceSet, WritesRelativeToAContiguousViewsOffset) {
  const Tensor base = ok(Tensor::zeros(Shape{4, 3}, DType::F32, Device::cpu()));
  const Tensor rows = ok(base.narrow(0, 2, 2));  // contiguous, start offset 6
  ASSERT_TRUE(rows.slice_set(iota(Shape{2, 1}, 7.0f), 1, 2));
  EXPECT_EQ(values(base), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 8}));
}

TEST(TensorSliceSet, RefusalsInTheirOrder) {
  const Tensor dst = ok(Tensor::zeros(Shape{2, 3, 4}, DType::F32, Device::cpu()));
  const Tensor buffer = iota(Shape{4, 2});
  struct Case {
    Tensor self;
    Tensor src;
    std::size_t dim;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dst, iota(Shape{2, 3, 1}), 3, "slice-set: dimension index 3 out of range for shape [2, 3, 4]"},
      // Transposed and of another type: the contiguity is reported.
      {ok(iota<int32_t>(Shape{3, 2}).t()), iota(Shape{2, 3}), 0,
       "slice-set only supports contiguous tensors"},
      {iota(Shape{4, 2}), ok(iota(Shape{2, 2}).t()), 0,
       "slice-set only supports contiguous tensors"},
      {ok(buffer.narrow(0, 0, 2)), ok(buffer.narrow(0, 2, 2)), 0,
       "cannot use slice_set when self and src share their storage"},
      {dst, iota<int32_t>(Shape{2, 3, 1}), 2, "dtype mismatch in slice-set, lhs: F32, rhs: I32"},
      {dst, iota(Shape{3, 1}), 2, "unexpected rank, expected: 3, got: 2 ([2, 3, 4])"},
      // Mismatches on dim 0 and on dim: dim 0 first.
      {dst, iota(Shape{1, 3, 9}), 2, "shape mismatch on dim 0, 2 <> 1"},
      {dst, iota(Shape{2, 3, 5}), 2, "shape mismatch on target dim, dst: 4, src: 5 + 0"},
  };
  for (const Case& c : cases) {
    const Tensor& self = c.self;
    EXPECT_EQ(message(self.slice_set(c.src, c.dim, 0)), c.message);
  }
  EXPECT_TRUE(buffer.op().is_none());
}

// ---- slice_assign / slice_scatter0 ----

TEST(TensorSliceAssign, ReplacesTheBoxInACopy) {
  const Tensor dst = iota(Shape{4, 5});
  const Tensor alias = ok(dst.narrow(0, 0, 4));
  const Tensor src = iota(Shape{2, 2}, 100.0f);
  auto r = ok(dst.slice_assign({{1, 3}, {2, 4}}, src));
  const auto v = values(r);
  EXPECT_EQ(v[7], 100.0f);
  EXPECT_EQ(v[8], 101.0f);
  EXPECT_EQ(v[12], 102.0f);
  EXPECT_EQ(v[13], 103.0f);
  EXPECT_EQ(v[6], 6.0f);
  EXPECT_EQ(values(dst), values(iota(Shape{4, 5})));
  EXPECT_EQ(values(alias), values(iota(Shape{4, 5})));
  auto whole = ok(dst.slice_assign({{0, 4}, {0, 5}}, iota(Shape{4, 5}, 50.0f)));
  EXPECT_EQ(values(whole), values(iota(Shape{4, 5}, 50.0f)));
  auto scalar = ok(iota(Shape{}).slice_assign({}, iota(Shape{}, 3.0f)));
  EXPECT_EQ(values(scalar), (std::vector<float>{3}));
}

TEST(TensorSliceAssign, Refusals) {
  const Tensor dst = iota(Shape{4, 5});
  struct Case {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    Tensor src;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{2, 2}, {0, 5}}, iota(Shape{0, 5}), "slice-assign: empty range for dim 0, 2 2"},
      {{{0, 4}, {3, 6}}, iota(Shape{4, 3}), "slice-assign: upper bound is out of range for dim 1, 6 5"},
      {{{0, 3}, {0, 5}}, iota(Shape{2, 5}), "slice-assign: the range for dim 0 (0..3) does not match the size of src 2"},
      {{{0, 1}, {0, 1}}, iota(Shape{1, 1, 1}), "slice-assign requires input with the same rank 2 <> 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(dst.slice_assign(c.ranges, c.src)), c.message);
  const Tensor d3 = iota(Shape{2, 2, 2});
  EXPECT_EQ(message(d3.slice_assign({{0, 1}, {0, 1}}, iota(Shape{1, 1, 1}))),
            "slice-assign requires input with the same rank as there are ranges 3 <> 2");
}

TEST(TensorSliceScatter0, ReplacesRowsOfACopy) {
  const Tensor dst = iota(Shape{5, 4});
  auto r = ok(dst.slice_scatter0(iota(Shape{2, 4}, 100.0f), 3));
  const auto v = values(r);
  EXPECT_EQ(v[11], 11.0f);
  EXPECT_EQ(v[12], 100.0f);
  EXPECT_EQ(v[19], 107.0f);
  EXPECT_EQ(message(dst.slice_scatter0(iota(Shape{2, 4}), 4)),
            "shape mismatch in slice-scatter (self, src), lhs: [5, 4], rhs: [2, 4]");
  EXPECT_EQ(message(dst.slice_scatter0(iota(Shape{2, 4}), std::numeric_limits<std::size_t>::max())),
            "shape mismatch in slice-scatter (self, src), lhs: [5, 4], rhs: [2, 4]");
  EXPECT_EQ(message(dst.slice_scatter0(iota<int32_t>(Shape{9, 9}), 0)),
            "dtype mismatch in slice-scatter, lhs: F32, rhs: I32");
  EXPECT_EQ(message(dst.slice_scatter0(iota(Shape{4}), 0)),
            "unexpected rank, expected: 2, got: 1 ([4])");
  EXPECT_FALSE(iota(Shape{}).slice_scatter0(iota(Shape{}), 0));
}

}  // namespace
}  // namespace tessra_core
