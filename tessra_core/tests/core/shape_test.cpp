#include "tessra_core/shape.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tessra_core/error.h"
#include "test_util.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

TEST(Shape, ShapeLikeValuesConvert) {
  EXPECT_EQ(Shape({2, 3, 4}).dims(), (Sizes{2, 3, 4}));
  EXPECT_EQ(Shape(Sizes{5, 6}).dims(), (Sizes{5, 6}));
  const std::array<std::size_t, 3> arr{7, 8, 9};
  EXPECT_EQ(Shape(std::span<const std::size_t>(arr)).dims(), (Sizes{7, 8, 9}));
  const auto rank_of = [](const Shape& s) { return s.rank(); };
  EXPECT_EQ(rank_of(arr), 3u);
  EXPECT_EQ(rank_of(Sizes{1, 2}), 2u);
  EXPECT_EQ(rank_of({1, 2, 3, 4, 5, 6}), 6u);
  EXPECT_EQ(rank_of(std::size_t{9}), 1u);
  EXPECT_EQ(Shape(std::size_t{4}).dims(), (Sizes{4}));
  EXPECT_EQ(Shape({4}).dims(), (Sizes{4}));
  EXPECT_EQ(Shape().rank(), 0u);
  const Shape original({1, 2});
  Shape copy = original;
  EXPECT_EQ(copy, original);
}

TEST(Shape, ElemCountStridesAndText) {
  struct Case {
    Sizes dims;
    std::size_t count;
    Sizes stride;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 1, {}, "[]"},
      {{5}, 5, {1}, "[5]"},
      {{2, 3, 4}, 24, {12, 4, 1}, "[2, 3, 4]"},
      {{2, 0, 3}, 0, {0, 3, 1}, "[2, 0, 3]"},
      {{0}, 0, {1}, "[0]"},
      {{1, 1, 7}, 7, {7, 7, 1}, "[1, 1, 7]"},
  };
  for (const auto& c : cases) {
    const Shape s(c.dims);
    EXPECT_EQ(s.elem_count(), c.count) << c.text;
    EXPECT_EQ(s.stride_contiguous(), c.stride) << c.text;
    EXPECT_EQ(to_string(s), c.text);
    EXPECT_EQ(s.rank(), c.dims.size());
  }
}

TEST(Shape, FixedRankExtraction) {
  EXPECT_EQ(ok(Shape({7}).dims1()), 7u);
  EXPECT_EQ(ok(Shape({2, 3}).dims2()), std::make_tuple(std::size_t{2}, std::size_t{3}));
  EXPECT_EQ(ok(Shape({2, 3, 4}).dims3()),
            std::make_tuple(std::size_t{2}, std::size_t{3}, std::size_t{4}));
  auto [a, b, c, d] = ok(Shape({1, 2, 3, 4}).dims4());
  EXPECT_EQ((Sizes{a, b, c, d}), (Sizes{1, 2, 3, 4}));
  auto [v, w, x, y, z] = ok(Shape({5, 4, 3, 2, 1}).dims5());
  EXPECT_EQ((Sizes{v, w, x, y, z}), (Sizes{5, 4, 3, 2, 1}));

  const auto wrong = Shape({1, 2, 3}).dims2();
  ASSERT_FALSE(wrong);
  const auto* p = err(wrong).get_if<Error::UnexpectedRank>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expected, 2u);
  EXPECT_EQ(p->got, 3u);
  EXPECT_EQ(p->shape, Shape({1, 2, 3}));
  EXPECT_EQ(err(wrong).message(), "unexpected rank, expected: 2, got: 3 ([1, 2, 3])");

  EXPECT_EQ(err(Shape().dims1()).message(), "unexpected rank, expected: 1, got: 0 ([])");
  EXPECT_FALSE(Shape({1}).dims5());
}

TEST(Shape, FreeDims3Dims4) {
  const Sizes three{2, 3, 4};
  EXPECT_EQ(ok(dims3(three)), std::make_tuple(std::size_t{2}, std::size_t{3}, std::size_t{4}));
  const Sizes four{1, 2, 3, 4};
  EXPECT_TRUE(dims4(four));
  const auto e = dims4(three);
  ASSERT_FALSE(e);
  EXPECT_EQ(err(e).message(), "unexpected rank, expected: 4, got: 3 ([2, 3, 4])");
  EXPECT_EQ(err(dims3(four)).message(), "unexpected rank, expected: 3, got: 4 ([1, 2, 3, 4])");
}

TEST(Shape, BroadcastBinary) {
  struct Case {
    Sizes lhs, rhs;
    std::optional<Sizes> out;
  };
  const std::vector<Case> cases = {
      {{3, 1, 5}, {4, 1}, Sizes{3, 4, 5}},
      {{1}, {0}, Sizes{0}},
      {{0}, {1}, Sizes{0}},
      {{2}, {3}, std::nullopt},
      {{0}, {3}, std::nullopt},
      {{}, {2, 3}, Sizes{2, 3}},
      {{2, 3}, {}, Sizes{2, 3}},
      {{}, {}, Sizes{}},
      {{2, 3}, {2, 3}, Sizes{2, 3}},
      {{1, 3}, {4, 1}, Sizes{4, 3}},
      {{5, 2, 3}, {4, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = Shape(c.lhs).broadcast_shape_binary_op(Shape(c.rhs), "add");
    const std::string label = to_string(Shape(c.lhs)) + " vs " + to_string(Shape(c.rhs));
    if (c.out) {
      SCOPED_TRACE(label);
      EXPECT_EQ(ok(r).dims(), *c.out) << label;
    } else {
      ASSERT_FALSE(r) << label;
      const auto* p = err(r).get_if<Error::BinaryShapeMismatch>();
      ASSERT_NE(p, nullptr) << label;
      EXPECT_EQ(p->lhs, Shape(c.lhs));
      EXPECT_EQ(p->rhs, Shape(c.rhs));
      EXPECT_EQ(p->op, "add");
    }
  }
  EXPECT_EQ(err(Shape({2}).broadcast_shape_binary_op(Shape({3}), "mul")).message(),
            "shape mismatch in mul, lhs: [2], rhs: [3]");
}

TEST(Shape, BroadcastMatmul) {
  auto got = ok(Shape({2, 3, 4, 5}).broadcast_shape_matmul(Shape({5, 6})));
  EXPECT_EQ(got.first.dims(), (Sizes{2, 3, 4, 5}));
  EXPECT_EQ(got.second.dims(), (Sizes{2, 3, 5, 6}));

  got = ok(Shape({2, 1, 3, 4}).broadcast_shape_matmul(Shape({5, 4, 6})));
  EXPECT_EQ(got.first.dims(), (Sizes{2, 5, 3, 4}));
  EXPECT_EQ(got.second.dims(), (Sizes{2, 5, 4, 6}));

  got = ok(Shape({3, 4}).broadcast_shape_matmul(Shape({4, 6})));
  EXPECT_EQ(got.first.dims(), (Sizes{3, 4}));
  EXPECT_EQ(got.second.dims(), (Sizes{4, 6}));

  struct Bad {
    Sizes lhs, rhs;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{4}, {4, 6}, "only 2d matrixes are supported [4] [4, 6]"},
      {{3, 4}, {4}, "only 2d matrixes are supported [3, 4] [4]"},
      {{2, 3}, {4, 5}, "different inner dimensions in broadcast matmul [2, 3] [4, 5]"},
      {{2, 3, 4}, {3, 4, 5}, "shape mismatch in broadcast_matmul, lhs: [2], rhs: [3]"},
  };
  for (const auto& b : bad) {
    const auto r = Shape(b.lhs).broadcast_shape_matmul(Shape(b.rhs));
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r).message(), b.message);
  }
  const auto batch = Shape({2, 3, 4}).broadcast_shape_matmul(Shape({3, 4, 5}));
  EXPECT_EQ(err(batch).kind(), ErrorKind::BinaryShapeMismatch);
  EXPECT_EQ(err(Shape({4}).broadcast_shape_matmul(Shape({4, 6}))).kind(), ErrorKind::Message);
}

// Dim resolution, both directions, against the table of selectors.
TEST(Shape, ResolveOneDimension) {
  struct Case {
    Dim dim;
    std::size_t rank;
    std::optional<std::size_t> index;           // to_index
    std::optional<std::size_t> index_plus_one;  // to_index_plus_one
    int32_t reported;                           // dim in the error
  };
  const std::vector<Case> cases = {
      {Dim(0), 3, 0, 0, 0},
      {Dim(2), 3, 2, 2, 2},
      {Dim(3), 3, std::nullopt, 3, 3},
      {Dim(4), 3, std::nullopt, std::nullopt, 4},
      {Dim(0), 0, std::nullopt, 0, 0},
      {Dim(std::size_t{0x1'0000'0005}), 3, std::nullopt, std::nullopt, 5},
      {Dim(std::size_t{0xFFFF'FFFF}), 3, std::nullopt, std::nullopt, -1},
      {D::Last, 3, 2, 3, -1},
      {D::Last, 0, std::nullopt, 0, -1},
      {D::SecondLast, 3, 1, 2, -2},
      {D::SecondLast, 1, std::nullopt, 0, -2},
      {D::SecondLast, 0, std::nullopt, std::nullopt, -2},
      {D::FromEnd(1), 3, 2, 3, -1},
      {D::FromEnd(3), 3, 0, 1, -3},
      {D::FromEnd(4), 3, std::nullopt, 0, -4},
      {D::FromEnd(5), 3, std::nullopt, std::nullopt, -5},
      {D::FromEnd(0), 3, std::nullopt, std::nullopt, 0},
      {D::FromEnd(0x8000'0000), 3, std::nullopt, std::nullopt, INT32_MIN},
  };
  for (const auto& c : cases) {
    const Shape shape(Sizes(c.rank, 2));
    const std::string label = (c.dim.is_index() ? std::to_string(c.dim.index())
                                                : to_string(*c.dim.selector())) +
                              " on rank " + std::to_string(c.rank);
    const auto idx = c.dim.to_index(shape, "probe");
    const auto ins = c.dim.to_index_plus_one(shape, "probe");
    if (c.index) {
      SCOPED_TRACE(label);
      EXPECT_EQ(ok(idx), *c.index) << label;
    } else {
      ASSERT_FALSE(idx) << label;
      const auto* p = err(idx).get_if<Error::DimensionOutOfRange>();
      ASSERT_NE(p, nullptr) << label;
      EXPECT_EQ(p->dim, c.reported) << label;
      EXPECT_EQ(p->op, "probe");
      EXPECT_EQ(p->shape, shape);
    }
    if (c.index_plus_one) {
      SCOPED_TRACE(label);
      EXPECT_EQ(ok(ins), *c.index_plus_one) << label;
    } else {
      ASSERT_FALSE(ins) << label;
      const auto* p = err(ins).get_if<Error::DimensionOutOfRange>();
      ASSERT_NE(p, nullptr) << label;
      EXPECT_EQ(p->dim, c.reported) << label;
    }
  }
}

TEST(Shape, DSelectorMembersMatchDim) {
  const Shape s({2, 3, 4});
  EXPECT_EQ(ok(D::Last.to_index(s, "x")), 2u);
  EXPECT_EQ(ok(D::SecondLast.to_index(s, "x")), 1u);
  EXPECT_EQ(ok(D::FromEnd(2).to_index_plus_one(s, "x")), 2u);
  EXPECT_EQ(D::Last.kind(), D::Kind::Last);
  EXPECT_EQ(D::FromEnd(7).count(), 7u);
  EXPECT_EQ(to_string(D::FromEnd(7)), "FromEnd(7)");
  EXPECT_EQ(err(Dim(3).to_index(s, "dim")).message(),
            "dim: dimension index 3 out of range for shape [2, 3, 4]");
  EXPECT_EQ(err(D::Last.to_index(Shape(), "squeeze")).message(),
            "squeeze: dimension index -1 out of range for shape []");
}

Result<std::vector<std::size_t>> resolve(const Dims& dims, const Shape& shape) {
  return dims.to_indexes(shape, "sum");
}

TEST(Shape, ResolveDimensionLists) {
  const Shape rank3({2, 3, 4});
  // Successes keep the caller's order.
  EXPECT_EQ(ok(resolve(1, rank3)), (Sizes{1}));
  EXPECT_EQ(ok(resolve(D::Last, rank3)), (Sizes{2}));
  EXPECT_EQ(ok(resolve({2, 0}, rank3)), (Sizes{2, 0}));
  EXPECT_EQ(ok(resolve({D::Last, D::SecondLast}, rank3)), (Sizes{2, 1}));
  EXPECT_EQ(ok(resolve({0, 1, 2}, rank3)), (Sizes{0, 1, 2}));
  EXPECT_EQ(ok(resolve(Sizes{2, 0}, rank3)), (Sizes{2, 0}));
  EXPECT_EQ(ok(resolve(Sizes{}, rank3)), (Sizes{}));
  EXPECT_EQ(ok(resolve(std::array<std::size_t, 2>{1, 2}, rank3)), (Sizes{1, 2}));
  const Sizes backing{2, 1};
  EXPECT_EQ(ok(resolve(std::span<const std::size_t>(backing), rank3)), (Sizes{2, 1}));
  EXPECT_EQ(ok(resolve(Sizes{}, Shape())), (Sizes{}));

  // A duplicate carries the whole list.
  auto e = resolve({1, 1}, rank3);
  ASSERT_FALSE(e);
  const auto* dup = err(e).get_if<Error::DuplicateDimension>();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->dims, (Sizes{1, 1}));
  EXPECT_EQ(err(e).message(), "sum: duplicate dim index [1, 1] for shape [2, 3, 4]");

  // Position 1 fails before the duplicate at position 2 is seen.
  e = resolve(Sizes{0, 5, 0}, rank3);
  ASSERT_FALSE(e);
  ASSERT_NE(err(e).get_if<Error::DimensionOutOfRange>(), nullptr);
  EXPECT_EQ(err(e).get_if<Error::DimensionOutOfRange>()->dim, 5);

  // A duplicate before an out-of-range entry in a plain list.
  e = resolve(Sizes{1, 1, 7}, rank3);
  ASSERT_NE(err(e).get_if<Error::DuplicateDimension>(), nullptr);
  EXPECT_EQ(err(e).get_if<Error::DuplicateDimension>()->dims, (Sizes{1, 1, 7}));

  // A braced list resolves every entry first: the bad entry wins.
  e = resolve({1, 1, 7}, rank3);
  ASSERT_NE(err(e).get_if<Error::DimensionOutOfRange>(), nullptr);
  EXPECT_EQ(err(e).get_if<Error::DimensionOutOfRange>()->dim, 7);

  // A D pair on a rank-1 shape: SecondLast fails with -2.
  e = resolve({D::Last, D::SecondLast}, Shape({4}));
  ASSERT_NE(err(e).get_if<Error::DimensionOutOfRange>(), nullptr);
  EXPECT_EQ(err(e).get_if<Error::DimensionOutOfRange>()->dim, -2);

  // Duplicates through D selectors.
  e = resolve({2, D::Last}, rank3);
  ASSERT_NE(err(e).get_if<Error::DuplicateDimension>(), nullptr);
  EXPECT_EQ(err(e).get_if<Error::DuplicateDimension>()->dims, (Sizes{2, 2}));
}

TEST(Shape, HoleTuples) {
  struct Case {
    ShapeWithOneHole s;
    std::size_t count;
    std::optional<Sizes> out;
    std::string message;  // when failing
  };
  const std::vector<Case> cases = {
      {ShapeWithOneHole(kHole, 3), 12, Sizes{4, 3}, ""},
      {ShapeWithOneHole(3, kHole), 12, Sizes{3, 4}, ""},
      {ShapeWithOneHole(kHole, 3), 10, std::nullopt,
       "cannot reshape tensor with 10 elements to ((), 3)"},
      {ShapeWithOneHole(2, kHole, 0), 0, std::nullopt,
       "cannot reshape tensor of 0 elements to (2, (), 0)"},
      {ShapeWithOneHole(kHole), 0, Sizes{0}, ""},
      {ShapeWithOneHole(kHole), 17, Sizes{17}, ""},
      {ShapeWithOneHole(kHole, 2, 3), 24, Sizes{4, 2, 3}, ""},
      {ShapeWithOneHole(2, kHole, 3), 24, Sizes{2, 4, 3}, ""},
      {ShapeWithOneHole(2, 3, kHole), 24, Sizes{2, 3, 4}, ""},
      {ShapeWithOneHole(kHole, 1, 2, 3), 12, Sizes{2, 1, 2, 3}, ""},
      {ShapeWithOneHole(1, kHole, 2, 3), 12, Sizes{1, 2, 2, 3}, ""},
      {ShapeWithOneHole(1, 2, kHole, 3), 12, Sizes{1, 2, 2, 3}, ""},
      {ShapeWithOneHole(1, 2, 3, kHole), 12, Sizes{1, 2, 3, 2}, ""},
      {ShapeWithOneHole(kHole, 1, 2, 3, 1), 12, Sizes{2, 1, 2, 3, 1}, ""},
      {ShapeWithOneHole(1, 2, 3, 1, kHole), 12, Sizes{1, 2, 3, 1, 2}, ""},
      {ShapeWithOneHole(1, 2, 3, 1, kHole), 7, std::nullopt,
       "cannot reshape tensor with 7 elements to (1, 2, 3, 1, ())"},
      {ShapeWithOneHole(kHole, 3), 0, Sizes{0, 3}, ""},
      // Shape-like values come back as they are, whatever the count.
      {ShapeWithOneHole({2, 5}), 999, Sizes{2, 5}, ""},
      {ShapeWithOneHole(Sizes{7}), 0, Sizes{7}, ""},
      {ShapeWithOneHole(std::size_t{6}), 1, Sizes{6}, ""},
      {ShapeWithOneHole(Shape()), 1, Sizes{}, ""},
  };
  for (const auto& c : cases) {
    const auto r = c.s.into_shape(c.count);
    const std::string label = to_string(c.s) + " with " + std::to_string(c.count);
    if (c.out) {
      SCOPED_TRACE(label);
      EXPECT_EQ(ok(r).dims(), *c.out) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(err(r).kind(), ErrorKind::Message);
      EXPECT_EQ(err(r).message(), c.message);
    }
  }
}

ShapeWithOneHole take(ShapeWithOneHole s) { return s; }

TEST(Shape, HoleTupleBracedForms) {
  EXPECT_EQ(take({kHole, 3}).hole(), std::optional<std::size_t>(0));
  EXPECT_EQ(take({2, kHole, 3}).hole(), std::optional<std::size_t>(1));
  EXPECT_EQ(take({2, 3}).hole(), std::nullopt);
  EXPECT_EQ(take({2, 3}).dims(), (Sizes{2, 3}));
  EXPECT_EQ(take({kHole}).hole(), std::optional<std::size_t>(0));
  EXPECT_EQ(take(5).dims(), (Sizes{5}));
  EXPECT_EQ(to_string(take({kHole, 3})), "((), 3)");
  EXPECT_EQ(to_string(take({kHole})), "((),)");
  EXPECT_EQ(to_string(take({2, 3})), "[2, 3]");
}

TEST(Shape, HoleSize) {
  EXPECT_EQ(ok(hole_size(12, 3, ShapeWithOneHole(kHole, 3))), 4u);
  EXPECT_EQ(err(hole_size(12, 0, ShapeWithOneHole(kHole, 0))).message(),
            "cannot reshape tensor of 12 elements to ((), 0)");
  EXPECT_EQ(err(hole_size(13, 3, ShapeWithOneHole(kHole, 3))).message(),
            "cannot reshape tensor with 13 elements to ((), 3)");
}

}  // namespace
}  // namespace tessra_core
