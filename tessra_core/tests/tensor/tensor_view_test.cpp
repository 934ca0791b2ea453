// Views of Tensor: narrow, chunk, unfold, broadcast_as / broadcast_left,
// transpose / t, permute, squeeze / unsqueeze / squeeze_dims.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

// A contiguous F32 tensor holding 0, 1, 2, ... under `shape`.
Tensor iota(const Shape& shape, bool is_variable = false) {
  Vec<float> v(shape.elem_count());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return from_storage(Storage(CpuStorage::from_vec(std::move(v))), shape, BackpropOp(),
                      is_variable);
}

// The elements in row-major order of the tensor's own layout, read straight
// from the storage (independent of the operations under test).
std::vector<float> values(const Tensor& t) {
  const StorageReadGuard g = t.storage();
  const Vec<float>& data = *g->get_if<CpuStorage>()->get_if<float>();
  std::vector<float> out;
  StridedIndex index = t.strided_index();
  std::size_t offset = 0;
  while (index.next(offset)) out.push_back(data[offset]);
  return out;
}

// The storage cell's address: equal for tensors that share storage.
const Storage* cell(const Tensor& t) { return &t.storage().get(); }

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "(ok)" : r.error().message();
}

// A view: new id over the same storage cell, not a variable.
void expect_view_of(const Tensor& view, const Tensor& input) {
  EXPECT_NE(view.id(), input.id());
  EXPECT_EQ(cell(view), cell(input));
  EXPECT_FALSE(view.is_variable());
}

// The record names `name` and holds exactly `input`.
void expect_record(const Tensor& t, const std::string& name, const Tensor& input) {
  ASSERT_TRUE(t.op().has_op());
  EXPECT_EQ(t.op().node()->name, name);
  ASSERT_EQ(t.op().node()->inputs.size(), 1u);
  EXPECT_EQ(t.op().node()->inputs[0].id(), input.id());
}

// ---- narrow ----

TEST(TensorViewNarrow, CutsOneDimensionAndMovesTheOffset) {
  const Tensor t = iota({3, 4});
  const Tensor v = ok(t.narrow(1, 1, 2));
  expect_view_of(v, t);
  EXPECT_EQ(v.shape(), Shape({3, 2}));
  EXPECT_EQ(v.stride(), Sizes({4, 1}));
  EXPECT_EQ(v.layout().start_offset(), 1u);
  EXPECT_EQ(values(v), std::vector<float>({1, 2, 5, 6, 9, 10}));
  EXPECT_FALSE(v.op().has_op());

  const Tensor last = ok(t.narrow(D::Last, 3, 1));
  EXPECT_EQ(values(last), std::vector<float>({3, 7, 11}));
}

TEST(TensorViewNarrow, WholeDimensionIsTheInputItself) {
  const Tensor t = iota({3, 4});
  EXPECT_EQ(ok(t.narrow(0, 0, 3)).id(), t.id());
}

TEST(TensorViewNarrow, EmptyRangeAtTheEndIsAnEmptyView) {
  const Tensor t = iota({3});
  const Tensor v = ok(t.narrow(0, 3, 0));
  expect_view_of(v, t);
  EXPECT_EQ(v.shape(), Shape({0}));
  EXPECT_TRUE(values(v).empty());
}

TEST(TensorViewNarrow, NonContiguousInputKeepsItsStrides) {
  const Tensor tr = ok(iota({3, 4}).transpose(0, 1));  // [4, 3], strides [1, 4]
  const Tensor v = ok(tr.narrow(0, 1, 2));
  EXPECT_EQ(v.shape(), Shape({2, 3}));
  EXPECT_EQ(v.stride(), Sizes({1, 4}));
  EXPECT_EQ(v.layout().start_offset(), 1u);
  EXPECT_EQ(values(v), std::vector<float>({1, 5, 9, 2, 6, 10}));
}

TEST(TensorViewNarrow, Errors) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  struct Case {
    Sizes shape;
    Dim dim;
    std::size_t start, len;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{3, 4}, 2, 0, 1, "narrow: dimension index 2 out of range for shape [3, 4]"},
      {{}, D::Last, 0, 1, "narrow: dimension index -1 out of range for shape []"},
      {{3}, 0, 4, 0, "narrow invalid args start > dim_len: [3], dim: 0, start: 4, len:0"},
      {{3}, 0, 2, 2, "narrow invalid args start + len > dim_len: [3], dim: 0, start: 2, len:2"},
      {{3},
       0,
       1,
       huge,
       "narrow invalid args start + len > dim_len: [3], dim: 0, start: 1, len:" +
           std::to_string(huge)},
      {{2, 3},
       D::Last,
       3,
       1,
       "narrow invalid args start + len > dim_len: [2, 3], dim: 1, start: 3, len:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(iota(c.shape).narrow(c.dim, c.start, c.len)), c.message);
  }
}

TEST(TensorViewNarrow, RecordsOnlyWhenTheInputTracks) {
  const Tensor var = iota({3, 4}, true);
  const Tensor v = ok(var.narrow(0, 1, 1));
  EXPECT_FALSE(v.is_variable());
  expect_record(v, "narrow", var);
  // A view of a tracked view tracks too.
  expect_record(ok(v.narrow(1, 0, 2)), "narrow", v);
}

// ---- chunk ----

TEST(TensorViewChunk, SplitsWithTheLongerPiecesFirst) {
  struct Case {
    std::size_t size, chunks;
    Sizes lengths, starts;
  };
  const std::vector<Case> cases = {
      {10, 3, {4, 3, 3}, {0, 4, 7}},
      {10, 4, {3, 3, 2, 2}, {0, 3, 6, 8}},
      {4, 2, {2, 2}, {0, 2}},
      {2, 5, {1, 1}, {0, 1}},
      {0, 3, {}, {}},
      {0, 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " in " + std::to_string(c.chunks));
    // Chunk the last dimension of a [2, size] tensor: start offsets are the starts.
    const Tensor t = iota({2, c.size});
    const std::vector<Tensor> pieces = ok(t.chunk(c.chunks, D::Last));
    ASSERT_EQ(pieces.size(), c.lengths.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].shape(), Shape({2, c.lengths[i]}));
      EXPECT_EQ(pieces[i].layout().start_offset(), c.starts[i]);
      expect_view_of(pieces[i], t);
    }
  }
}

TEST(TensorViewChunk, OneChunkIsTheInputItself) {
  const Tensor t = iota({10});
  const std::vector<Tensor> pieces = ok(t.chunk(1, 0));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].id(), t.id());
}

TEST(TensorViewChunk, PiecesCarryTheirNarrowRecords) {
  const Tensor var = iota({4}, true);
  const std::vector<Tensor> tracked = ok(var.chunk(2, 0));
  ASSERT_EQ(tracked.size(), 2u);
  for (const Tensor& piece : tracked) expect_record(piece, "narrow", var);
  const std::vector<Tensor> plain = ok(iota({4}).chunk(2, 0));
  for (const Tensor& piece : plain) EXPECT_FALSE(piece.op().has_op());
}

TEST(TensorViewChunk, Errors) {
  EXPECT_EQ(error_text(iota({2, 3}).chunk(2, 2)),
            "chunk: dimension index 2 out of range for shape [2, 3]");
  EXPECT_EQ(error_text(iota({2, 3}).chunk(2, D::FromEnd(3))),
            "chunk: dimension index -3 out of range for shape [2, 3]");
  EXPECT_EQ(error_text(iota({2, 3}).chunk(0, 1)), "chunk: the number of chunks must be at least 1");
}

// ---- unfold ----

TEST(TensorViewUnfold, WindowsBecomeANewLastDimension) {
  struct Case {
    Sizes shape;
    std::size_t dim, size, step;
    Sizes out_shape, out_stride;
  };
  const std::vector<Case> cases = {
      {{5}, 0, 2, 1, {4, 2}, {1, 1}}, {{5}, 0, 2, 2, {2, 2}, {2, 1}},
      {{5}, 0, 2, 3, {2, 2}, {3, 1}}, {{5}, 0, 5, 1, {1, 5}, {1, 1}},
      {{5}, 0, 0, 2, {3, 0}, {2, 1}}, {{2, 6, 3}, 1, 2, 2, {2, 3, 3, 2}, {18, 6, 1, 3}},
      {{0}, 0, 0, 1, {1, 0}, {1, 1}},
  };
  for (const Case& c : cases) {
    const Tensor t = iota(c.shape);
    const Tensor u = ok(t.unfold(c.dim, c.size, c.step));
    EXPECT_EQ(u.shape(), Shape(c.out_shape));
    EXPECT_EQ(u.stride(), c.out_stride);
    expect_view_of(u, t);
  }
}

TEST(TensorViewUnfold, ReadsOverlappingWindows) {
  const Tensor t = ok(iota({5}).narrow(0, 1, 4));  // 1 2 3 4 from offset 1
  const Tensor u = ok(t.unfold(0, 2, 1));
  EXPECT_EQ(u.layout().start_offset(), 1u);
  EXPECT_EQ(values(u), std::vector<float>({1, 2, 2, 3, 3, 4}));
}

TEST(TensorViewUnfold, WindowCountNeverPassesTheEnd) {
  // 2^24 + 3 positions (a broadcast, so nothing is allocated). In single
  // precision the count rounds up to 2^24 + 4, one window past the end.
  const std::size_t n = (std::size_t{1} << 24) + 3;
  const Tensor wide = ok(iota({1}).broadcast_as(Shape(n)));
  const Tensor u = ok(wide.unfold(0, 1, 1));
  EXPECT_EQ(u.dims()[0], n);
  // Where single precision rounds down, its count stands.
  const Tensor wide2 = ok(iota({1}).broadcast_as(Shape((std::size_t{1} << 24) + 1)));
  EXPECT_EQ(ok(wide2.unfold(0, 1, 1)).dims()[0], std::size_t{1} << 24);
}

TEST(TensorViewUnfold, Errors) {
  EXPECT_EQ(error_text(iota({5}).unfold(0, 6, 1)),
            "unsqueeze: maximum size for tensor at dimension 0 is 5 but size is 6");
  EXPECT_EQ(error_text(iota({5}).unfold(1, 2, 1)),
            "unfold: dimension index 1 out of range for shape [5]");
  EXPECT_EQ(error_text(iota({5}).unfold(0, 2, 0)), "unfold: the step must be at least 1");
}

TEST(TensorViewUnfold, RecordsAReshape) {
  const Tensor var = iota({5}, true);
  expect_record(ok(var.unfold(0, 2, 1)), "reshape", var);
  EXPECT_FALSE(ok(iota({5}).unfold(0, 2, 1)).op().has_op());
}

// ---- broadcast_as / broadcast_left ----

TEST(TensorViewBroadcast, StretchesSizeOneAndNewDimensions) {
  struct Case {
    Sizes from, to, stride;
  };
  const std::vector<Case> cases = {
      {{3, 1}, {2, 3, 4}, {0, 1, 0}},
      {{3}, {2, 3}, {0, 1}},
      {{2, 1}, {2, 4}, {1, 0}},
      {{1}, {1}, {1}},
      {{1}, {0}, {0}},
      {{}, {2, 2}, {0, 0}},
      {{2, 3}, {2, 3}, {3, 1}},
  };
  for (const Case& c : cases) {
    const Tensor t = iota(c.from);
    const Tensor b = ok(t.broadcast_as(c.to));
    EXPECT_EQ(b.shape(), Shape(c.to));
    EXPECT_EQ(b.stride(), c.stride);
    expect_view_of(b, t);  // a new view even at the same shape
  }
  EXPECT_EQ(values(ok(iota({3, 1}).broadcast_as({2, 3, 2}))),
            std::vector<float>({0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}));
}

TEST(TensorViewBroadcast, KeepsTheOffsetAndStridesOfAView) {
  const Tensor col = ok(iota({3, 4}).narrow(1, 2, 1));  // [3, 1], strides [4, 1], offset 2
  const Tensor b = ok(col.broadcast_as({3, 2}));
  EXPECT_EQ(b.stride(), Sizes({4, 0}));
  EXPECT_EQ(b.layout().start_offset(), 2u);
  EXPECT_EQ(values(b), std::vector<float>({2, 2, 6, 6, 10, 10}));
}

TEST(TensorViewBroadcast, Errors) {
  EXPECT_EQ(error_text(iota({3, 1}).broadcast_as({3, 4, 1})),
            "cannot broadcast [3, 1] to [3, 4, 1]");
  EXPECT_EQ(error_text(iota({3, 1}).broadcast_as(Shape(std::size_t{3}))),
            "cannot broadcast [3, 1] to [3]");
  EXPECT_EQ(error_text(iota({2, 3}).broadcast_as({2, 4})), "cannot broadcast [2, 3] to [2, 4]");
  EXPECT_EQ(error_text(iota({2, 3}).broadcast_as(Shape())), "cannot broadcast [2, 3] to []");
}

TEST(TensorViewBroadcast, BroadcastLeftPrependsSizes) {
  const Tensor t = iota({2, 3});
  const Tensor b = ok(t.broadcast_left(std::size_t{4}));
  EXPECT_EQ(b.shape(), Shape({4, 2, 3}));
  EXPECT_EQ(b.stride(), Sizes({0, 3, 1}));
  expect_view_of(b, t);
  const Tensor b2 = ok(t.broadcast_left({5, 4}));
  EXPECT_EQ(b2.shape(), Shape({5, 4, 2, 3}));
  EXPECT_EQ(b2.stride(), Sizes({0, 0, 3, 1}));
  const Tensor same = ok(t.broadcast_left(Shape()));
  EXPECT_EQ(same.shape(), t.shape());
  EXPECT_NE(same.id(), t.id());
}

TEST(TensorViewBroadcast, RecordsABroadcast) {
  const Tensor var = iota({3}, true);
  expect_record(ok(var.broadcast_as({2, 3})), "broadcast", var);
  expect_record(ok(var.broadcast_left(std::size_t{2})), "broadcast", var);
  EXPECT_FALSE(ok(iota({3}).broadcast_as({2, 3})).op().has_op());
}

// ---- transpose / t ----

TEST(TensorViewTranspose, SwapsSizesAndStrides) {
  const Tensor t = iota({2, 3, 4});
  const Tensor tr = ok(t.transpose(0, 2));
  expect_view_of(tr, t);
  EXPECT_EQ(tr.shape(), Shape({4, 3, 2}));
  EXPECT_EQ(tr.stride(), Sizes({1, 4, 12}));
  // Selectors from the end resolve the same way.
  EXPECT_EQ(ok(t.transpose(D::Last, 0)).layout(), tr.layout());
  const Tensor m = ok(iota({2, 3}).transpose(D::SecondLast, D::Last));
  EXPECT_EQ(values(m), std::vector<float>({0, 3, 1, 4, 2, 5}));
}

TEST(TensorViewTranspose, SameDimensionIsTheInputItself) {
  const Tensor t = iota({2, 3});
  EXPECT_EQ(ok(t.transpose(1, 1)).id(), t.id());
  EXPECT_EQ(ok(t.transpose(D::Last, 1)).id(), t.id());
}

TEST(TensorViewTranspose, TSwapsTheLastTwo) {
  const Tensor t = iota({2, 3, 4});
  const Tensor tt = ok(t.t());
  EXPECT_EQ(tt.shape(), Shape({2, 4, 3}));
  EXPECT_EQ(tt.stride(), Sizes({12, 1, 4}));
  const Tensor m = ok(iota({2, 3}).t());
  EXPECT_EQ(m.shape(), Shape({3, 2}));
  EXPECT_EQ(m.stride(), Sizes({1, 3}));
}

TEST(TensorViewTranspose, Errors) {
  EXPECT_EQ(error_text(iota({2, 3}).transpose(0, 2)),
            "transpose: dimension index 2 out of range for shape [2, 3]");
  EXPECT_EQ(error_text(iota({5}).transpose(D::Last, D::SecondLast)),
            "transpose: dimension index -2 out of range for shape [5]");
  EXPECT_EQ(error_text(iota({5}).t()), "unexpected rank, expected: 2, got: 1 ([5])");
  EXPECT_EQ(error_text(iota({}).t()), "unexpected rank, expected: 2, got: 0 ([])");
}

TEST(TensorViewTranspose, RecordsATranspose) {
  const Tensor var = iota({2, 3}, true);
  expect_record(ok(var.transpose(0, 1)), "transpose", var);
  expect_record(ok(var.t()), "transpose", var);
  EXPECT_FALSE(ok(iota({2, 3}).t()).op().has_op());
}

// ---- permute ----

TEST(TensorViewPermute, ReordersSizesAndStrides) {
  const Tensor t = ok(iota({2, 3, 4}).narrow(2, 1, 3));  // offset 1, strides [12, 4, 1]
  const Tensor p = ok(t.permute({2, 0, 1}));
  expect_view_of(p, t);
  EXPECT_EQ(p.shape(), Shape({3, 2, 3}));
  EXPECT_EQ(p.stride(), Sizes({1, 12, 4}));
  EXPECT_EQ(p.layout().start_offset(), 1u);
  // Every list form gives the same layout.
  EXPECT_EQ(ok(t.permute(Sizes{2, 0, 1})).layout(), p.layout());
  EXPECT_EQ(ok(t.permute(std::array<std::size_t, 3>{2, 0, 1})).layout(), p.layout());

  const Tensor full = iota({2, 3, 4});
  const Tensor q = ok(full.permute({2, 0, 1}));
  EXPECT_EQ(q.shape(), Shape({4, 2, 3}));
  EXPECT_EQ(q.stride(), Sizes({1, 12, 4}));
}

TEST(TensorViewPermute, IdentityIsANewViewWithAnEqualLayout) {
  const Tensor t = iota({2, 3});
  const Tensor p = ok(t.permute({0, 1}));
  expect_view_of(p, t);
  EXPECT_EQ(p.layout(), t.layout());
}

TEST(TensorViewPermute, ZeroSizedAndRankZero) {
  const Tensor e = iota({2, 0, 3});
  const Tensor p = ok(e.permute({2, 1, 0}));
  EXPECT_EQ(p.shape(), Shape({3, 0, 2}));
  EXPECT_EQ(p.stride(), Sizes({1, 3, 0}));
  const Tensor s = iota({});
  EXPECT_EQ(ok(s.permute(Sizes{})).shape(), Shape());
}

TEST(TensorViewPermute, Errors) {
  const Tensor t = iota({2, 3, 4});
  struct Case {
    Result<Tensor> result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {t.permute({1, 1, 0}), "permute: duplicate dim index [1, 1, 0] for shape [2, 3, 4]"},
      {t.permute(Sizes{1, 0}), "dimension mismatch in permute, tensor [2, 3, 4], dims: [1, 0]"},
      {t.permute({0, 1}), "dimension mismatch in permute, tensor [2, 3, 4], dims: [0, 1]"},
      {t.permute(Sizes{3, 0, 1}), "permute: dimension index 3 out of range for shape [2, 3, 4]"},
      // A braced list resolves every entry before it looks for repeats...
      {t.permute({0, 0, 5}), "permute: dimension index 5 out of range for shape [2, 3, 4]"},
      // ...and before the count is compared with the rank.
      {t.permute({0, 1, 2, 3}), "permute: dimension index 3 out of range for shape [2, 3, 4]"},
      // A vector is checked position by position: the repeat comes first.
      {t.permute(Sizes{0, 0, 5}), "permute: duplicate dim index [0, 0, 5] for shape [2, 3, 4]"},
      {t.permute(Sizes{0, 5, 0}), "permute: dimension index 5 out of range for shape [2, 3, 4]"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.result), c.message);
}

TEST(TensorViewPermute, RecordsAPermute) {
  const Tensor var = iota({2, 3}, true);
  expect_record(ok(var.permute({1, 0})), "permute", var);
  EXPECT_FALSE(ok(iota({2, 3}).permute({1, 0})).op().has_op());
}

// ---- squeeze / unsqueeze / squeeze_dims ----

TEST(TensorViewSqueeze, RemovesASizeOneDimension) {
  // [2, 1, 3] with strides [3, 3, 1].
  const Tensor t = iota({2, 3}).view_with_layout(Layout({2, 1, 3}, {3, 3, 1}, 0), BackpropOp());
  const Tensor s = ok(t.squeeze(1));
  expect_view_of(s, t);
  EXPECT_EQ(s.shape(), Shape({2, 3}));
  EXPECT_EQ(s.stride(), Sizes({3, 1}));
  EXPECT_EQ(ok(t.squeeze(D::SecondLast)).layout(), s.layout());
}

TEST(TensorViewSqueeze, OtherSizesReturnTheInputItself) {
  const Tensor t = iota({2, 1, 3});
  EXPECT_EQ(ok(t.squeeze(0)).id(), t.id());
  EXPECT_EQ(ok(t.squeeze(D::Last)).id(), t.id());
  const Tensor empty = iota({2, 0});
  EXPECT_EQ(ok(empty.squeeze(1)).id(), empty.id());
}

TEST(TensorViewSqueeze, OnlyDimensionGivesRankZeroAtTheSameOffset) {
  const Tensor t = ok(iota({4}).narrow(0, 2, 1));  // [1] at offset 2
  const Tensor s = ok(t.squeeze(0));
  expect_view_of(s, t);
  EXPECT_EQ(s.rank(), 0u);
  EXPECT_EQ(s.layout().start_offset(), 2u);
  EXPECT_EQ(values(s), std::vector<float>({2}));
}

TEST(TensorViewSqueeze, NonContiguousInputStaysAView) {
  // [3, 1, 2] transposed from [2, 1, 3]: strides [1, 3, 3].
  const Tensor t = ok(iota({2, 1, 3}).transpose(0, 2));
  const Tensor s = ok(t.squeeze(1));
  expect_view_of(s, t);
  EXPECT_EQ(s.stride(), Sizes({1, 3}));
  EXPECT_EQ(values(s), std::vector<float>({0, 3, 1, 4, 2, 5}));
}

TEST(TensorViewSqueeze, Errors) {
  EXPECT_EQ(error_text(iota({}).squeeze(0)),
            "squeeze: dimension index 0 out of range for shape []");
  EXPECT_EQ(error_text(iota({}).squeeze(D::Last)),
            "squeeze: dimension index -1 out of range for shape []");
  EXPECT_EQ(error_text(iota({2, 1}).squeeze(2)),
            "squeeze: dimension index 2 out of range for shape [2, 1]");
}

TEST(TensorViewUnsqueeze, InsertsASizeOneDimension) {
  struct Case {
    Dim dim;
    Sizes shape, stride;
  };
  const std::vector<Case> cases = {
      {0, {1, 2, 3}, {3, 3, 1}},
      {1, {2, 1, 3}, {3, 1, 1}},
      {2, {2, 3, 1}, {3, 1, 1}},
      {D::Last, {2, 3, 1}, {3, 1, 1}},
      {D::SecondLast, {2, 1, 3}, {3, 1, 1}},
      {D::FromEnd(3), {1, 2, 3}, {3, 3, 1}},
  };
  const Tensor t = iota({2, 3});
  for (const Case& c : cases) {
    const Tensor u = ok(t.unsqueeze(c.dim));
    EXPECT_EQ(u.shape(), Shape(c.shape));
    EXPECT_EQ(u.stride(), c.stride);
    EXPECT_TRUE(u.is_contiguous());
    expect_view_of(u, t);
  }
  const Tensor s = ok(iota({}).unsqueeze(0));
  EXPECT_EQ(s.shape(), Shape({1}));
  EXPECT_EQ(s.stride(), Sizes({1}));
}

TEST(TensorViewUnsqueeze, CopiesTheStrideOfANonContiguousView) {
  const Tensor tr = ok(iota({2, 3}).t());  // [3, 2], strides [1, 3]
  const Tensor u = ok(tr.unsqueeze(1));
  EXPECT_EQ(u.shape(), Shape({3, 1, 2}));
  EXPECT_EQ(u.stride(), Sizes({1, 3, 3}));
  EXPECT_EQ(values(u), values(tr));
}

TEST(TensorViewUnsqueeze, Errors) {
  EXPECT_EQ(error_text(iota({2, 3}).unsqueeze(3)),
            "unsqueeze: dimension index 3 out of range for shape [2, 3]");
  EXPECT_EQ(error_text(iota({2, 3}).unsqueeze(D::FromEnd(4))),
            "unsqueeze: dimension index -4 out of range for shape [2, 3]");
}

TEST(TensorViewSqueeze, SqueezeAndUnsqueezeRecordAReshape) {
  const Tensor var = iota({2, 1}, true);
  expect_record(ok(var.squeeze(1)), "reshape", var);
  expect_record(ok(var.unsqueeze(0)), "reshape", var);
  EXPECT_FALSE(ok(iota({2, 1}).unsqueeze(0)).op().has_op());
  // The input itself keeps its own flag and record.
  EXPECT_TRUE(ok(var.squeeze(0)).is_variable());
}

TEST(TensorViewSqueezeDims, Forms) {
  const Tensor t = iota({2, 3});
  EXPECT_EQ(ok(t.squeeze_dims({})).id(), t.id());
  EXPECT_EQ(ok(t.squeeze_dims({1})).id(), t.id());

  const Tensor u = iota({1, 3, 1});
  const Tensor s = ok(u.squeeze_dims({0, 2}));
  EXPECT_EQ(s.shape(), Shape({3}));
  expect_view_of(s, u);
  EXPECT_EQ(ok(u.squeeze_dims({2})).shape(), Shape({1, 3}));
  // Entries that are no position are ignored, repeats count once.
  EXPECT_EQ(ok(iota({1, 3}).squeeze_dims({0, 7})).shape(), Shape({3}));
  EXPECT_EQ(ok(u.squeeze_dims({2, 0, 2})).shape(), Shape({3}));
}

TEST(TensorViewSqueezeDims, SeveralDimensionsOfANonContiguousInputCopy) {
  // [1, 3, 2, 1] whose middle is a transpose.
  const Tensor t = ok(ok(ok(iota({2, 3}).t()).unsqueeze(0)).unsqueeze(3));
  ASSERT_FALSE(t.is_contiguous());
  const Tensor s = ok(t.squeeze_dims({0, 3}));
  EXPECT_EQ(s.shape(), Shape({3, 2}));
  EXPECT_NE(cell(s), cell(t));
  EXPECT_EQ(values(s), std::vector<float>({0, 3, 1, 4, 2, 5}));
}

TEST(TensorViewSqueezeDims, Errors) {
  EXPECT_EQ(error_text(iota({1, 3}).squeeze_dims({0, 1})),
            "shape mismatch in reshape, lhs: [1, 3], rhs: []");
  EXPECT_EQ(error_text(iota({2, 3}).squeeze_dims({3})),
            "squeeze: dimension index 3 out of range for shape [2, 3]");
}

// ---- sharing ----

TEST(TensorView, ViewsSeeLaterWritesIntoTheSharedStorage) {
  const Tensor t = iota({2, 3});
  const std::vector<Tensor> views = {
      ok(t.narrow(1, 1, 2)),
      ok(t.t()),
      ok(t.permute({1, 0})),
      ok(t.unsqueeze(0)),
      ok(t.broadcast_left(std::size_t{2})),
      ok(t.unfold(1, 2, 1)),
  };
  {
    const StorageWriteGuard w = t.storage_mut();
    ASSERT_TRUE(w->const_set(Scalar(7.0f), t.layout()).has_value());
  }
  for (const Tensor& v : views) {
    EXPECT_EQ(cell(v), cell(t));
    for (float x : values(v)) EXPECT_EQ(x, 7.0f);
  }
}

}  // namespace
}  // namespace tessra_core
