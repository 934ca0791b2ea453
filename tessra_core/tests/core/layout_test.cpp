#include "tessra_core/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/cpu/nditer.h"
#include "tessra_core/strided_index.h"
#include "test_util.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Storage offset of every element of a layout in row-major order, computed
// from the definition (start + sum of index * stride), as a reference.
Sizes reference_offsets(const Layout& l) {
  Sizes out;
  const auto& dims = l.dims();
  const std::size_t n = l.shape().elem_count();
  for (std::size_t flat = 0; flat < n; ++flat) {
    std::size_t rest = flat, off = l.start_offset();
    for (std::size_t d = dims.size(); d-- > 0;) {
      off += (rest % dims[d]) * l.stride()[d];
      rest /= dims[d];
    }
    out.push_back(off);
  }
  return out;
}

Sizes index_offsets(StridedIndex idx) {
  Sizes out;
  for (std::size_t off : idx) out.push_back(off);
  return out;
}

// Offsets of every element as the blocks describe them.
Sizes block_offsets(StridedBlocks blocks) {
  Sizes out;
  if (auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    for (std::size_t i = 0; i < b->len; ++i) out.push_back(b->start_offset + i);
  } else if (auto* b = blocks.get_if<StridedBlocks::BlocksOnOneDim>()) {
    for (std::size_t k = 0; k < b->block_count; ++k)
      for (std::size_t i = 0; i < b->block_len; ++i)
        out.push_back(b->start_offset + k * b->block_stride + i);
  } else if (auto* b = blocks.get_if<StridedBlocks::BlocksByIndex>()) {
    std::size_t start;
    while (b->block_start_index.next(start))
      for (std::size_t i = 0; i < b->block_len; ++i) out.push_back(start + i);
  }
  return out;
}

Pairs nditer_pairs(const Layout& a, const Layout& b) {
  Pairs out;
  NdIter it(a, b);
  std::size_t oa, ob;
  while (it.next(oa, ob)) {
    for (std::size_t j = 0; j < it.inner_len(); ++j)
      out.emplace_back(oa + j * it.inner_stride_a(), ob + j * it.inner_stride_b());
  }
  return out;
}

Pairs reference_pairs(const Layout& a, const Layout& b) {
  const Sizes oa = reference_offsets(a);
  const Sizes ob = reference_offsets(Layout(a.shape(), b.stride(), b.start_offset()));
  Pairs out;
  for (std::size_t i = 0; i < oa.size(); ++i) out.emplace_back(oa[i], ob[i]);
  return out;
}

TEST(Layout, ContiguousConstructionAndText) {
  const Layout l = Layout::contiguous_with_offset({2, 3, 4}, 5);
  EXPECT_EQ(l.dims(), (Sizes{2, 3, 4}));
  EXPECT_EQ(l.stride(), (Sizes{12, 4, 1}));
  EXPECT_EQ(l.start_offset(), 5u);
  EXPECT_EQ(to_string(Layout::contiguous({2, 3})),
            "Layout { shape: [2, 3], stride: [3, 1], start_offset: 0 }");
  EXPECT_EQ(to_string(Layout::contiguous_with_offset(Shape(), 7)),
            "Layout { shape: [], stride: [], start_offset: 7 }");
}

TEST(Layout, ContiguityTests) {
  struct Case {
    Sizes dims, stride;
    bool row_major, col_major;
  };
  const std::vector<Case> cases = {
      {{}, {}, true, true},
      {{2, 3, 4}, {12, 4, 1}, true, false},
      {{2, 1, 3}, {3, 99, 1}, true, false},
      {{3, 2}, {1, 3}, false, true},
      {{3, 2}, {2, 1}, true, false},
      {{4}, {1}, true, true},
      {{4}, {2}, false, false},
      {{4, 3}, {0, 1}, false, false},
      {{2, 0, 3}, {0, 3, 1}, true, false},
      {{2, 0, 3}, {7, 3, 1}, false, false},  // after a size 0 the expected stride is 0
      {{1, 1}, {5, 9}, true, true},
      {{2, 3}, {3}, false, false},  // stride list of the wrong length
  };
  for (const auto& c : cases) {
    const Layout l(Shape(c.dims), c.stride, 0);
    EXPECT_EQ(l.is_contiguous(), c.row_major) << to_string(l);
    EXPECT_EQ(l.is_fortran_contiguous(), c.col_major) << to_string(l);
    if (c.row_major) {
      EXPECT_EQ(l.contiguous_offsets(), std::make_pair(std::size_t{0}, l.shape().elem_count()));
    } else {
      EXPECT_EQ(l.contiguous_offsets(), std::nullopt);
    }
  }
  EXPECT_EQ(Layout::contiguous_with_offset({2, 3, 4}, 5).contiguous_offsets(),
            std::make_pair(std::size_t{5}, std::size_t{29}));
  EXPECT_EQ(Layout::contiguous_with_offset(Shape(), 3).contiguous_offsets(),
            std::make_pair(std::size_t{3}, std::size_t{4}));
}

TEST(Layout, Narrow) {
  const Layout l = Layout::contiguous({3, 4});
  Layout got = ok(l.narrow(0, 1, 1));
  EXPECT_EQ(got.dims(), (Sizes{1, 4}));
  EXPECT_EQ(got.stride(), (Sizes{4, 1}));
  EXPECT_EQ(got.start_offset(), 4u);

  got = ok(l.narrow(1, 1, 2));
  EXPECT_EQ(got.dims(), (Sizes{3, 2}));
  EXPECT_EQ(got.start_offset(), 1u);

  got = ok(l.narrow(0, 3, 0));
  EXPECT_EQ(got.dims(), (Sizes{0, 4}));

  auto r = l.narrow(0, 2, 2);
  ASSERT_FALSE(r);
  const auto* p = err(r).get_if<Error::NarrowInvalidArguments>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->dim, 0u);
  EXPECT_EQ(p->start, 2u);
  EXPECT_EQ(p->len, 2u);
  EXPECT_EQ(err(r).message(),
            "narrow invalid args start + len > dim_len: [3, 4], dim: 0, start: 2, len:2");

  // An overflowing start + len counts as too large.
  r = l.narrow(1, 2, SIZE_MAX);
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).kind(), ErrorKind::NarrowInvalidArguments);
  r = l.narrow(1, 5, 0);
  EXPECT_EQ(err(r).kind(), ErrorKind::NarrowInvalidArguments);

  r = l.narrow(2, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).message(), "narrow: dimension index 2 out of range for shape [3, 4]");
}

TEST(Layout, Permute) {
  const Layout l = Layout::contiguous({2, 3, 4});
  auto r = ok(l.permute({2, 0, 1}));
  EXPECT_EQ(r.dims(), (Sizes{4, 2, 3}));
  EXPECT_EQ(r.stride(), (Sizes{1, 12, 4}));

  const std::vector<Sizes> bad = {{1, 1, 0}, {0, 1}, {0, 1, 2, 3}, {0, 1, 3}};
  for (const auto& dims : bad) {
    const auto e = l.permute(dims);
    ASSERT_FALSE(e);
    EXPECT_EQ(err(e).kind(), ErrorKind::Message);
  }
  EXPECT_EQ(err(Layout::contiguous({2, 3}).permute({1, 1})).message(),
            "dimension mismatch in permute, tensor [2, 3], dims: [1, 1]");
  EXPECT_TRUE(Layout::contiguous(Shape()).permute({}));
}

TEST(Layout, Transpose) {
  const Layout l(Shape({2, 3, 4}), {12, 4, 1}, 3);
  auto r = ok(l.transpose(0, 2));
  EXPECT_EQ(r.dims(), (Sizes{4, 3, 2}));
  EXPECT_EQ(r.stride(), (Sizes{1, 4, 12}));
  EXPECT_EQ(r.start_offset(), 3u);
  EXPECT_EQ(ok(l.transpose(1, 1)), l);

  const auto e = Layout::contiguous({2, 3}).transpose(0, 2);
  ASSERT_FALSE(e);
  const auto* p = err(e).get_if<Error::UnexpectedRank>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expected, 2u);
  EXPECT_EQ(p->got, 2u);
  EXPECT_EQ(err(Layout::contiguous({2, 3}).transpose(5, 1)).message(),
            "unexpected rank, expected: 5, got: 2 ([2, 3])");
}

TEST(Layout, BroadcastAs) {
  struct Case {
    Sizes dims, stride, target;
    std::optional<Sizes> out_stride;
  };
  const std::vector<Case> cases = {
      {{1, 3}, {3, 1}, {4, 3}, Sizes{0, 1}},
      {{3}, {1}, {2, 3}, Sizes{0, 1}},
      {{2, 3}, {3, 1}, {3}, std::nullopt},
      {{2}, {1}, {3}, std::nullopt},
      {{1}, {1}, {0}, Sizes{0}},
      {{}, {}, {2, 2}, Sizes{0, 0}},
      {{2, 1}, {1, 1}, {5, 2, 7}, Sizes{0, 1, 0}},
      {{2, 3}, {3, 1}, {2, 3}, Sizes{3, 1}},
  };
  for (const auto& c : cases) {
    const Layout l(Shape(c.dims), c.stride, 2);
    const auto r = l.broadcast_as(Shape(c.target));
    if (c.out_stride) {
      SCOPED_TRACE(to_string(l));
      const Layout got = ok(r);
      EXPECT_EQ(got.dims(), c.target);
      EXPECT_EQ(got.stride(), *c.out_stride);
      EXPECT_EQ(got.start_offset(), 2u);
    } else {
      ASSERT_FALSE(r) << to_string(l);
      const auto* p = err(r).get_if<Error::CannotBroadcast>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->src_shape, Shape(c.dims));
      EXPECT_EQ(p->dst_shape, Shape(c.target));
    }
  }
  EXPECT_EQ(err(Layout::contiguous({2}).broadcast_as({3})).message(),
            "cannot broadcast [2] to [3]");
}

TEST(Layout, StridedIndexOrder) {
  struct Case {
    Sizes dims, stride;
    std::size_t start;
    Sizes offsets;
  };
  const std::vector<Case> cases = {
      {{}, {}, 4, {4}},
      {{3, 2}, {1, 3}, 0, {0, 3, 1, 4, 2, 5}},
      {{3, 2}, {1, 3}, 10, {10, 13, 11, 14, 12, 15}},
      {{0, 3}, {5, 1}, 0, {}},
      {{2, 0}, {5, 1}, 0, {}},
      {{3}, {4}, 1, {1, 5, 9}},
      {{2, 2}, {0, 1}, 0, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    const Layout l(Shape(c.dims), c.stride, c.start);
    EXPECT_EQ(index_offsets(l.strided_index()), c.offsets) << to_string(l);
    StridedIndex idx = l.strided_index();
    EXPECT_EQ(idx.remaining(), c.offsets.size());
    if (!c.offsets.empty()) {
      EXPECT_EQ(idx.next_offset(), c.offsets.front());
      idx.next();
      EXPECT_EQ(idx.remaining(), c.offsets.size() - 1);
    } else {
      EXPECT_EQ(idx.next(), std::nullopt);
    }
  }
}

TEST(Layout, StridedIndexRequiresMatchingLists) {
  const Sizes dims{2, 3}, stride{1};
  EXPECT_THROW(StridedIndex(dims, stride, 0), Panic);
}

TEST(Layout, StridedBlocksForms) {
  {
    const Layout l = Layout::contiguous_with_offset({2, 3, 4}, 5);
    const StridedBlocks b = l.strided_blocks();
    ASSERT_NE(b.get_if<StridedBlocks::OneBlock>(), nullptr);
    EXPECT_EQ(*b.get_if<StridedBlocks::OneBlock>(), (StridedBlocks::OneBlock{5, 24}));
  }
  {
    const Layout l = Layout::contiguous_with_offset(Shape(), 9);
    EXPECT_EQ(*l.strided_blocks().get_if<StridedBlocks::OneBlock>(),
              (StridedBlocks::OneBlock{9, 1}));
  }
  {
    const Layout l(Shape({2, 1, 3}), {3, 99, 1}, 0);
    EXPECT_EQ(*l.strided_blocks().get_if<StridedBlocks::OneBlock>(),
              (StridedBlocks::OneBlock{0, 6}));
  }
  {
    const Layout l(Shape({3, 2}), {1, 3}, 0);
    StridedBlocks b = l.strided_blocks();
    auto* p = b.get_if<StridedBlocks::BlocksByIndex>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->block_len, 1u);
    EXPECT_EQ(index_offsets(p->block_start_index), (Sizes{0, 3, 1, 4, 2, 5}));
  }
  {
    const Layout l(Shape({2, 3}), {5, 1}, 1);
    EXPECT_EQ(*l.strided_blocks().get_if<StridedBlocks::BlocksOnOneDim>(),
              (StridedBlocks::BlocksOnOneDim{1, 3, 2, 5}));
    EXPECT_EQ(l.outer_stride_for_dim(1), 5u);
    EXPECT_EQ(l.contiguous_offsets(), std::nullopt);
  }
  {
    const Layout l = ok(Layout::contiguous({1, 3}).broadcast_as({4, 3}));
    EXPECT_EQ(l.stride(), (Sizes{0, 1}));
    EXPECT_EQ(*l.strided_blocks().get_if<StridedBlocks::BlocksOnOneDim>(),
              (StridedBlocks::BlocksOnOneDim{0, 3, 4, 0}));
  }
  {
    const Layout l(Shape({0, 3}), {5, 1}, 0);
    EXPECT_EQ(*l.strided_blocks().get_if<StridedBlocks::BlocksOnOneDim>(),
              (StridedBlocks::BlocksOnOneDim{0, 3, 0, 5}));
    EXPECT_TRUE(index_offsets(l.strided_index()).empty());
  }
  {
    const Layout l(Shape({0, 3}), {3, 1}, 0);
    EXPECT_EQ(*l.strided_blocks().get_if<StridedBlocks::OneBlock>(),
              (StridedBlocks::OneBlock{0, 0}));
  }
  {
    // Size-1 dimensions among the outer ones stay outer; the index walks them.
    const Layout l(Shape({2, 1, 3, 2}), {100, 7, 10, 1}, 0);
    StridedBlocks b = l.strided_blocks();
    auto* p = b.get_if<StridedBlocks::BlocksByIndex>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->block_len, 2u);
    EXPECT_EQ(p->block_start_index.remaining(), 6u);
  }
  {
    // Outer dims with a zero size: an empty index.
    const Layout l(Shape({2, 0, 3}), {50, 10, 2}, 0);
    StridedBlocks b = l.strided_blocks();
    auto* p = b.get_if<StridedBlocks::BlocksByIndex>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->block_start_index.remaining(), 0u);
  }
}

TEST(Layout, OuterStrideForDim) {
  struct Case {
    Sizes dims, stride;
    std::size_t dim;
    std::optional<std::size_t> out;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {5, 1}, 1, 5},
      {{2, 3}, {5, 1}, 0, std::nullopt},
      {{2, 3}, {3, 1}, 0, 6},
      {{2, 3}, {3, 1}, 2, 1},  // dim = rank: one-element rows, stride[1] apart
      {{2, 3}, {3, 1}, 3, std::nullopt},
      {{4, 2, 3}, {12, 6, 1}, 2, 6},
      {{4, 2, 3}, {13, 6, 1}, 2, std::nullopt},  // leading dims do not chain
      {{4, 2, 3}, {12, 6, 1}, 1, std::nullopt},  // stride 6 != 3
      {{2, 1, 3}, {3, 99, 1}, 0, std::nullopt},  // size-1 dims are not exempt
      {{}, {}, 0, 1},
  };
  for (const auto& c : cases) {
    const Layout l(Shape(c.dims), c.stride, 0);
    EXPECT_EQ(l.outer_stride_for_dim(c.dim), c.out) << to_string(l) << " dim " << c.dim;
  }
}

// Random layouts: transposes, narrows, broadcasts and size-1 dims with odd
// strides. Every walk must agree with the definition.
std::vector<Layout> random_layouts(std::mt19937& rng, std::size_t count, std::size_t max_rank) {
  std::vector<Layout> out;
  std::uniform_int_distribution<std::size_t> rank_d(0, max_rank), size_d(0, 4), pick(0, 9);
  while (out.size() < count) {
    const std::size_t rank = rank_d(rng);
    Sizes dims(rank);
    for (auto& d : dims) d = pick(rng) == 0 ? 0 : 1 + size_d(rng) % 3;
    Layout l = Layout::contiguous_with_offset(Shape(dims), pick(rng));
    for (int step = 0; step < 3 && rank > 0; ++step) {
      const std::size_t a = rng() % rank, b = rng() % rank;
      switch (pick(rng) % 4) {
        case 0: l = ok(l.transpose(a, b)); break;
        case 1: {
          const std::size_t size = l.dims()[a];
          const std::size_t start = size ? rng() % size : 0;
          l = ok(l.narrow(a, start, size - start));
          break;
        }
        case 2: {
          Sizes st = l.stride();
          if (l.dims()[a] == 1) st[a] = 1000;  // a size-1 dim's stride is never read
          l = Layout(l.shape(), st, l.start_offset());
          break;
        }
        default: break;
      }
    }
    out.push_back(l);
  }
  return out;
}

TEST(Layout, WalksAgreeWithDefinition) {
  std::mt19937 rng(1234);
  for (const Layout& l : random_layouts(rng, 400, 5)) {
    const Sizes ref = reference_offsets(l);
    EXPECT_EQ(index_offsets(l.strided_index()), ref) << to_string(l);
    EXPECT_EQ(block_offsets(l.strided_blocks()), ref) << to_string(l);
    if (l.shape().elem_count() > 0) {
      const bool one_block = l.strided_blocks().get_if<StridedBlocks::OneBlock>() != nullptr;
      EXPECT_EQ(l.is_contiguous(), one_block) << to_string(l);
    }
  }
}

TEST(NdIter, ScalarAndEmpty) {
  const Layout a = Layout::contiguous_with_offset(Shape(), 3);
  const Layout b = Layout::contiguous_with_offset(Shape(), 8);
  NdIter it(a, b);
  EXPECT_EQ(it.inner_len(), 1u);
  EXPECT_EQ(it.inner_stride_a(), 0u);
  EXPECT_EQ(it.inner_stride_b(), 0u);
  EXPECT_EQ(it.runs_remaining(), 1u);
  EXPECT_EQ(it.next(), std::make_optional(std::pair<std::size_t, std::size_t>{3, 8}));
  EXPECT_EQ(it.next(), std::nullopt);

  const Layout e = Layout::contiguous({2, 0, 3});
  EXPECT_TRUE(nditer_pairs(e, e).empty());
  const Layout f(Shape({0, 3}), {5, 1}, 0);
  EXPECT_TRUE(nditer_pairs(f, Layout::contiguous({0, 3})).empty());
}

TEST(NdIter, BroadcastRightOperand) {
  const Layout a = Layout::contiguous({2, 3});
  const Layout b = ok(Layout::contiguous_with_offset({1, 3}, 10).broadcast_as({2, 3}));
  NdIter it(a, b);
  EXPECT_EQ(it.inner_len(), 3u);
  EXPECT_EQ(it.inner_stride_a(), 1u);
  EXPECT_EQ(it.inner_stride_b(), 1u);
  ASSERT_EQ(it.outer_rank(), 1u);
  EXPECT_EQ(it.outer_size(0), 2u);
  EXPECT_EQ(it.outer_stride_a(0), 3u);
  EXPECT_EQ(it.outer_stride_b(0), 0u);
  EXPECT_EQ(it.next(), std::make_optional(std::pair<std::size_t, std::size_t>{0, 10}));
  EXPECT_EQ(it.next(), std::make_optional(std::pair<std::size_t, std::size_t>{3, 10}));
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(NdIter, ContiguousPairIsOneRun) {
  const Layout a(Shape({2, 1, 3, 4}), {12, 77, 4, 1}, 5);
  const Layout b = Layout::contiguous_with_offset({2, 1, 3, 4}, 1);
  ASSERT_TRUE(a.is_contiguous());
  NdIter it(a, b);
  EXPECT_EQ(it.outer_rank(), 0u);
  EXPECT_EQ(it.inner_len(), 24u);
  EXPECT_EQ(it.inner_stride_a(), 1u);
  EXPECT_EQ(it.runs_remaining(), 1u);
  EXPECT_EQ(it.next(), std::make_optional(std::pair<std::size_t, std::size_t>{5, 1}));
}

TEST(NdIter, RandomPairsAgreeWithDefinition) {
  std::mt19937 rng(99);
  const auto layouts = random_layouts(rng, 600, 5);
  for (std::size_t i = 0; i + 1 < layouts.size(); ++i) {
    const Layout& a = layouts[i];
    // B: same shape, its own strides (a transposed copy or a broadcast row).
    Layout b = Layout::contiguous_with_offset(a.shape(), i % 7);
    if (a.rank() >= 2 && i % 3 == 0) {
      Sizes st = b.stride();
      st[0] = 0;  // broadcast along the first dimension
      b = Layout(a.shape(), st, b.start_offset());
    } else if (a.rank() >= 2 && i % 3 == 1) {
      Sizes st = a.shape().stride_contiguous();
      std::reverse(st.begin(), st.end());
      b = Layout(a.shape(), st, 0);
    }
    EXPECT_EQ(nditer_pairs(a, b), reference_pairs(a, b)) << to_string(a) << " / " << to_string(b);
  }
}

TEST(NdIter, MoreThanEightFusedDimensionsFallBack) {
  // Ten dimensions of size 2 whose strides fuse in neither operand.
  Sizes dims(10, 2), sa(10), sb(10);
  for (std::size_t d = 0; d < 10; ++d) {
    sa[d] = std::size_t{1} << (2 * (9 - d));  // gaps between every dimension
    sb[d] = std::size_t{1} << d;              // reversed order
  }
  const Layout a(Shape(dims), sa, 3);
  const Layout b(Shape(dims), sb, 1);
  NdIter it(a, b);
  EXPECT_TRUE(it.is_fallback());
  EXPECT_EQ(it.inner_len(), 2u);
  EXPECT_EQ(it.outer_rank(), 9u);
  EXPECT_EQ(it.runs_remaining(), 512u);
  EXPECT_EQ(nditer_pairs(a, b), reference_pairs(a, b));

  // Nine unfusable dimensions, then a tail [2, 1, 2] contiguous in both: the
  // fallback keeps the fused tail as a run of 4.
  Sizes dims2(12, 2), s2a(12, 0), s2b(12, 0);
  for (std::size_t d = 0; d < 9; ++d) {
    s2a[d] = std::size_t{1} << (20 - 2 * d);
    s2b[d] = std::size_t{1} << (d + 3);
  }
  dims2[10] = 1;
  s2a[9] = s2b[9] = 2;
  s2a[10] = s2b[10] = 55;
  s2a[11] = s2b[11] = 1;
  const Layout c(Shape(dims2), s2a, 0);
  const Layout d(Shape(dims2), s2b, 0);
  NdIter it2(c, d);
  EXPECT_TRUE(it2.is_fallback());
  EXPECT_EQ(it2.inner_len(), 4u);
  EXPECT_EQ(it2.runs_remaining(), 512u);
  EXPECT_EQ(nditer_pairs(c, d), reference_pairs(c, d));

  // Exactly eight fused entries still fit.
  Sizes dims8(8, 2), s8a(8), s8b(8);
  for (std::size_t d8 = 0; d8 < 8; ++d8) {
    s8a[d8] = std::size_t{1} << (2 * (7 - d8));
    s8b[d8] = std::size_t{1} << d8;
  }
  const Layout e(Shape(dims8), s8a, 0), f(Shape(dims8), s8b, 0);
  NdIter it3(e, f);
  EXPECT_FALSE(it3.is_fallback());
  EXPECT_EQ(it3.outer_rank(), 7u);
  EXPECT_EQ(nditer_pairs(e, f), reference_pairs(e, f));
}

TEST(NdIter, RandomHighRankPairs) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size_d(1, 2), rank_d(7, 11);
  for (int iter = 0; iter < 200; ++iter) {
    const std::size_t rank = rank_d(rng);
    Sizes dims(rank);
    for (auto& d : dims) d = size_d(rng);
    Sizes perm(rank);
    for (std::size_t i = 0; i < rank; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    // a: a permuted contiguous block seen through the permutation's layout.
    Layout p = ok(Layout::contiguous(Shape(dims)).permute(perm));
    const Layout a(p.shape(), p.stride(), 2);
    const Layout b = Layout::contiguous_with_offset(a.shape(), 1);
    EXPECT_EQ(nditer_pairs(a, b), reference_pairs(a, b)) << to_string(a);
  }
}

TEST(NdIter, MismatchedStrideListsAreRefused) {
  const Layout a = Layout::contiguous({2, 3});
  const Layout b(Shape({2, 3}), {1}, 0);
  EXPECT_THROW(NdIter(a, b), Panic);
}

}  // namespace
}  // namespace tessra_core
