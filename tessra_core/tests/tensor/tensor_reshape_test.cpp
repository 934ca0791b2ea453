// reshape, flatten_ / flatten_all, contiguous, force_contiguous and copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

const Vec<float>& buffer(const StorageReadGuard& g) {
  return *g->get_if<CpuStorage>()->get_if<float>();
}

// The elements in row-major order of the tensor's own layout, read straight
// from the storage.
std::vector<float> values(const Tensor& t) {
  const StorageReadGuard g = t.storage();
  std::vector<float> out;
  StridedIndex index = t.strided_index();
  std::size_t offset = 0;
  while (index.next(offset)) out.push_back(buffer(g)[offset]);
  return out;
}

std::size_t buffer_len(const Tensor& t) { return buffer(t.storage()).size(); }

const Storage* cell(const Tensor& t) { return &t.storage().get(); }

std::string error_text(const Result<Tensor>& r) { return r ? "(ok)" : r.error().message(); }

void expect_record(const Tensor& t, const std::string& name, const Tensor& input) {
  ASSERT_TRUE(t.op().has_op());
  EXPECT_EQ(t.op().node()->name, name);
  ASSERT_EQ(t.op().node()->inputs.size(), 1u);
  EXPECT_EQ(t.op().node()->inputs[0].id(), input.id());
}

void write_all(const Tensor& t, float value) {
  const StorageWriteGuard w = t.storage_mut();
  ASSERT_TRUE(w->const_set(Scalar(value), t.layout()).has_value());
}

// A storage-only F4 tensor of `shape` over one byte per element.
Tensor f4(const Sizes& shape) {
  std::vector<uint8_t> bytes(Shape(shape).elem_count());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return ok(Tensor::from_raw_buffer(bytes, DType::F4, shape, Device::cpu()));
}

// Six dimensions, the last inferred: the kind of argument model code brings.
struct FiveThenHole {
  std::size_t a, b, c, d, e;
  Result<Shape> into_shape(std::size_t n) const {
    const ShapeWithOneHole hole(a * b, c, d, e, kHole);
    const Shape s = TRY(hole.into_shape(n));
    return Shape({a, b, c, d, e, s.dims()[4]});
  }
};

// ---- reshape ----

TEST(TensorReshape, ContiguousInputGivesAView) {
  const Tensor t = iota({2, 3});
  const Tensor r = ok(t.reshape({3, 2}));
  EXPECT_NE(r.id(), t.id());
  EXPECT_EQ(cell(r), cell(t));
  EXPECT_EQ(r.shape(), Shape({3, 2}));
  EXPECT_EQ(r.stride(), Sizes({2, 1}));
  EXPECT_EQ(r.layout().start_offset(), 0u);
  EXPECT_FALSE(r.op().has_op());
  // The same shape is still a new view.
  const Tensor same = ok(t.reshape({2, 3}));
  EXPECT_NE(same.id(), t.id());
  EXPECT_EQ(same.layout(), t.layout());
  EXPECT_EQ(cell(same), cell(t));
}

TEST(TensorReshape, ViewKeepsTheStartOffset) {
  const Tensor rows = ok(iota({4, 5}).narrow(0, 1, 2));
  const Tensor r = ok(rows.reshape(std::size_t{10}));
  EXPECT_EQ(cell(r), cell(rows));
  EXPECT_EQ(r.stride(), Sizes({1}));
  EXPECT_EQ(r.layout().start_offset(), 5u);
  EXPECT_EQ(values(r), std::vector<float>({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));

  const Tensor row = ok(iota({4, 3}).narrow(0, 1, 1));
  EXPECT_EQ(ok(row.reshape(std::size_t{3})).layout().start_offset(), 3u);
}

TEST(TensorReshape, NonContiguousInputIsCopied) {
  const Tensor tr = ok(iota({2, 3}).t());  // [3, 2], strides [1, 3]
  const Tensor r = ok(tr.reshape(std::size_t{6}));
  EXPECT_NE(cell(r), cell(tr));
  EXPECT_EQ(r.layout().start_offset(), 0u);
  EXPECT_EQ(buffer_len(r), 6u);
  EXPECT_EQ(values(r), std::vector<float>({0, 3, 1, 4, 2, 5}));
  // The same shape copies too, into row-major strides.
  const Tensor same = ok(tr.reshape({3, 2}));
  EXPECT_NE(cell(same), cell(tr));
  EXPECT_EQ(same.stride(), Sizes({2, 1}));
  EXPECT_EQ(values(same), values(tr));
}

TEST(TensorReshape, BroadcastInputCopiesEveryRepeatedElement) {
  const Tensor b = ok(iota({1, 3}).broadcast_as({4, 3}));
  const Tensor r = ok(b.reshape(std::size_t{12}));
  EXPECT_NE(cell(r), cell(b));
  EXPECT_EQ(buffer_len(r), 12u);
  EXPECT_EQ(values(r), std::vector<float>({0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

TEST(TensorReshape, HoleForms) {
  struct Case {
    Sizes input;
    ShapeWithOneHole arg;
    std::string expected;  // the shape, or the error
  };
  const std::vector<Case> cases = {
      {{3, 4}, {3, kHole}, "[3, 4]"},
      {{3, 4}, {kHole, 2, 3}, "[2, 2, 3]"},
      {{3, 4}, {kHole}, "[12]"},
      {{2, 3, 4}, {6, kHole}, "[6, 4]"},
      {{2, 3, 4}, {kHole, 4}, "[6, 4]"},
      {{2, 3, 4}, {2, kHole, 4}, "[2, 3, 4]"},
      {{2, 3, 4}, {2, 3, kHole, 1}, "[2, 3, 4, 1]"},
      {{2, 3, 4}, {kHole, 1, 2, 3, 1}, "[4, 1, 2, 3, 1]"},
      {{2, 3, 4}, {1, 2, 3, 1, kHole}, "[1, 2, 3, 1, 4]"},
      {{0, 5}, {3, kHole}, "[3, 0]"},
      {{0, 5}, {kHole}, "[0]"},
      {{3, 4}, {5, kHole}, "cannot reshape tensor with 12 elements to (5, ())"},
      {{3, 4}, {0, kHole}, "cannot reshape tensor of 12 elements to (0, ())"},
      {{0, 5}, {0, kHole}, "cannot reshape tensor of 0 elements to (0, ())"},
      {{3, 4}, {kHole, 2, 0, 1}, "cannot reshape tensor of 12 elements to ((), 2, 0, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.arg));
    const Result<Tensor> r = iota(c.input).reshape(c.arg);
    EXPECT_EQ(r ? to_string(r->shape()) : r.error().message(), c.expected);
  }
}

TEST(TensorReshape, ModelArgumentTypesWithAHole) {
  const Tensor t = iota({2, 3, 4, 5});
  const Tensor r = ok(t.reshape(FiveThenHole{1, 2, 3, 2, 2}));
  EXPECT_EQ(r.shape(), Shape({1, 2, 3, 2, 2, 5}));
  EXPECT_EQ(error_text(t.reshape(FiveThenHole{1, 7, 1, 1, 1})),
            "cannot reshape tensor with 120 elements to (7, 1, 1, 1, ())");
}

TEST(TensorReshape, RankZeroAndOneElement) {
  const Tensor s = iota({});
  EXPECT_EQ(ok(s.reshape(std::size_t{1})).shape(), Shape({1}));
  EXPECT_EQ(ok(s.reshape({1, 1})).shape(), Shape({1, 1}));
  const Tensor back = ok(iota({1, 1}).reshape(Shape()));
  EXPECT_EQ(back.rank(), 0u);
  EXPECT_EQ(values(back), std::vector<float>({0}));
}

TEST(TensorReshape, Errors) {
  EXPECT_EQ(error_text(iota({2, 3}).reshape({4, 2})),
            "shape mismatch in reshape, lhs: [2, 3], rhs: [4, 2]");
  EXPECT_EQ(error_text(iota({}).reshape(Shape(std::size_t{0}))),
            "shape mismatch in reshape, lhs: [], rhs: [0]");
  // The copy path cannot allocate a storage-only element type.
  EXPECT_EQ(error_text(ok(f4({2, 3}).t()).reshape(std::size_t{6})),
            "unsupported dtype F4 for op alloc_uninit");
}

TEST(TensorReshape, RecordsAReshapeOnViewAndCopy) {
  const Tensor var = iota({2, 3}, true);
  const Tensor view = ok(var.reshape(std::size_t{6}));
  EXPECT_FALSE(view.is_variable());
  expect_record(view, "reshape", var);
  const Tensor tr = ok(var.t());
  expect_record(ok(tr.reshape(std::size_t{6})), "reshape", tr);
  EXPECT_FALSE(ok(ok(iota({2, 3}).t()).reshape(std::size_t{6})).op().has_op());
}

// ---- flatten_ / flatten_all ----

TEST(TensorReshapeFlatten, MergesARangeOfDimensions) {
  using OptDim = std::optional<Dim>;
  struct Case {
    OptDim first, last;
    Sizes shape;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt, {2, 12}},
      {std::nullopt, 1, {6, 4}},
      {0, 2, {24}},
      {std::nullopt, std::nullopt, {24}},
      {D::SecondLast, D::Last, {2, 12}},
      {0, D::SecondLast, {6, 4}},
  };
  const Tensor t = iota({2, 3, 4});
  for (const Case& c : cases) {
    const Tensor f = ok(t.flatten_(c.first, c.last));
    EXPECT_EQ(f.shape(), Shape(c.shape));
    EXPECT_EQ(cell(f), cell(t));
    EXPECT_NE(f.id(), t.id());
  }
}

TEST(TensorReshapeFlatten, EmptyRangeIsTheInputItself) {
  const Tensor var = iota({2, 3, 4}, true);
  for (const auto& [first, last] : std::vector<std::pair<Dim, Dim>>{{1, 1}, {2, 1}, {D::Last, 0}}) {
    const Tensor f = ok(var.flatten_(first, last));
    EXPECT_EQ(f.id(), var.id());
    EXPECT_TRUE(f.is_variable());
  }
  // A one-dimensional tensor has no range to merge.
  const Tensor v = iota({5});
  EXPECT_EQ(ok(v.flatten_()).id(), v.id());
}

TEST(TensorReshapeFlatten, RankZeroGivesOneElementWhateverTheBounds) {
  const Tensor s = iota({});
  EXPECT_EQ(ok(s.flatten_()).shape(), Shape({1}));
  EXPECT_EQ(ok(s.flatten_(7, D::FromEnd(9))).shape(), Shape({1}));
}

TEST(TensorReshapeFlatten, NonContiguousInputIsCopied) {
  const Tensor tr = ok(ok(iota({2, 3}).t()).unsqueeze(0));  // [1, 3, 2]
  const Tensor f = ok(tr.flatten_(1, std::nullopt));
  EXPECT_EQ(f.shape(), Shape({1, 6}));
  EXPECT_NE(cell(f), cell(tr));
  EXPECT_EQ(values(f), std::vector<float>({0, 3, 1, 4, 2, 5}));
}

TEST(TensorReshapeFlatten, Errors) {
  const Tensor t = iota({2, 3, 4});
  EXPECT_EQ(error_text(t.flatten_(3, std::nullopt)),
            "flatten: dimension index 3 out of range for shape [2, 3, 4]");
  EXPECT_EQ(error_text(t.flatten_(std::nullopt, D::FromEnd(4))),
            "flatten: dimension index -4 out of range for shape [2, 3, 4]");
  // The first bound is looked at first.
  EXPECT_EQ(error_text(t.flatten_(5, 7)),
            "flatten: dimension index 5 out of range for shape [2, 3, 4]");
}

TEST(TensorReshapeFlatten, FlattenAll) {
  const Tensor v = iota({5}, true);
  EXPECT_EQ(ok(v.flatten_all()).id(), v.id());
  EXPECT_EQ(ok(iota({}).flatten_all()).shape(), Shape({1}));

  const Tensor m = iota({2, 3, 4});
  const Tensor f = ok(m.flatten_all());
  EXPECT_EQ(f.shape(), Shape({24}));
  EXPECT_EQ(cell(f), cell(m));

  const Tensor tr = ok(iota({2, 3}).t());
  const Tensor c = ok(tr.flatten_all());
  EXPECT_NE(cell(c), cell(tr));
  EXPECT_EQ(values(c), std::vector<float>({0, 3, 1, 4, 2, 5}));

  const Tensor var = iota({2, 3}, true);
  const Tensor fv = ok(var.flatten_all());
  EXPECT_FALSE(fv.is_variable());
  expect_record(fv, "reshape", var);
}

// ---- contiguous / force_contiguous / copy ----

TEST(TensorReshapeContiguous, ContiguousLayoutsAreReturnedThemselves) {
  const std::vector<Tensor> inputs = {
      iota({2, 3}),
      ok(iota({4, 5}).narrow(0, 1, 2)),                         // offset 5, strides [5, 1]
      ok(iota({5, 1}).t()),                                     // [1, 5], strides [1, 1]
      iota({}),                                                 // rank 0
      ok(Tensor::zeros({2, 0, 3}, DType::F32, Device::cpu())),  // strides [0, 3, 1]
      iota({2, 3}, true),
  };
  for (const Tensor& t : inputs) {
    const Tensor c = ok(t.contiguous());
    EXPECT_EQ(c.id(), t.id());
    EXPECT_EQ(cell(c), cell(t));
    EXPECT_EQ(c.layout(), t.layout());
    EXPECT_EQ(c.is_variable(), t.is_variable());
  }
}

TEST(TensorReshapeContiguous, NonContiguousLayoutsAreCopiedRowMajor) {
  const Tensor tr = ok(iota({2, 3}).t());
  const Tensor c = ok(tr.contiguous());
  EXPECT_NE(c.id(), tr.id());
  EXPECT_NE(cell(c), cell(tr));
  EXPECT_EQ(c.shape(), Shape({3, 2}));
  EXPECT_EQ(c.stride(), Sizes({2, 1}));
  EXPECT_EQ(c.layout().start_offset(), 0u);
  EXPECT_EQ(buffer_len(c), 6u);
  EXPECT_EQ(values(c), std::vector<float>({0, 3, 1, 4, 2, 5}));
  EXPECT_FALSE(c.op().has_op());

  const Tensor b = ok(ok(iota({1, 3}).broadcast_as({4, 3})).contiguous());
  EXPECT_EQ(buffer_len(b), 12u);
  EXPECT_EQ(values(b), std::vector<float>({0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

TEST(TensorReshapeContiguous, ForceContiguousAlwaysCopies) {
  const Tensor t = iota({2, 3});
  const Tensor c = ok(t.force_contiguous());
  EXPECT_NE(c.id(), t.id());
  EXPECT_NE(cell(c), cell(t));
  EXPECT_EQ(c.layout(), t.layout());
  write_all(t, 9.0f);
  EXPECT_EQ(values(c), std::vector<float>({0, 1, 2, 3, 4, 5}));

  const Tensor rows = ok(iota({4, 5}).narrow(0, 1, 2));
  const Tensor fr = ok(rows.force_contiguous());
  EXPECT_EQ(fr.layout().start_offset(), 0u);
  EXPECT_EQ(buffer_len(fr), 10u);
  EXPECT_EQ(values(fr), values(rows));
}

TEST(TensorReshapeContiguous, CopyDuplicatesTheWholeBufferUnderTheSameLayout) {
  const Tensor rows = ok(iota({4, 5}).narrow(0, 1, 2));
  const Tensor c = ok(rows.copy());
  EXPECT_NE(c.id(), rows.id());
  EXPECT_NE(cell(c), cell(rows));
  EXPECT_EQ(c.layout(), rows.layout());  // offset 5, strides [5, 1]
  EXPECT_EQ(buffer_len(c), 20u);
  EXPECT_EQ(values(c), values(rows));
  write_all(rows, 9.0f);
  EXPECT_EQ(values(c), std::vector<float>({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));

  // A transposed view stays transposed over its private buffer.
  const Tensor tr = ok(iota({2, 3}).t());
  const Tensor ct = ok(tr.copy());
  EXPECT_FALSE(ct.is_contiguous());
  EXPECT_EQ(values(ct), values(tr));
}

TEST(TensorReshapeContiguous, RecordsACopy) {
  const Tensor var = iota({2, 3}, true);
  const Tensor tr = ok(var.t());
  for (const Tensor& r : {ok(tr.contiguous()), ok(tr.force_contiguous()), ok(tr.copy())}) {
    EXPECT_FALSE(r.is_variable());
    expect_record(r, "copy", tr);
  }
  const Tensor c = ok(var.copy());
  EXPECT_FALSE(c.is_variable());
  expect_record(c, "copy", var);
  const Tensor plain = iota({2, 3});
  EXPECT_FALSE(ok(plain.force_contiguous()).op().has_op());
  EXPECT_FALSE(ok(plain.copy()).op().has_op());
}

TEST(TensorReshapeContiguous, StorageOnlyElementTypes) {
  const Tensor packed = f4({2, 3});
  const Tensor tr = ok(packed.t());
  EXPECT_EQ(error_text(tr.contiguous()), "unsupported dtype F4 for op alloc_uninit");
  EXPECT_EQ(error_text(packed.force_contiguous()), "unsupported dtype F4 for op alloc_uninit");
  EXPECT_EQ(ok(packed.contiguous()).id(), packed.id());

  const Tensor c = ok(tr.copy());
  EXPECT_EQ(c.dtype(), DType::F4);
  EXPECT_EQ(c.layout(), tr.layout());
  EXPECT_NE(cell(c), cell(tr));
  const auto bytes_of = [](const Tensor& t) {
    const StorageReadGuard g = t.storage();
    const std::span<const uint8_t> b = g->get_if<CpuStorage>()->bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  EXPECT_EQ(bytes_of(c), bytes_of(packed));
}

}  // namespace
}  // namespace tessra_core
