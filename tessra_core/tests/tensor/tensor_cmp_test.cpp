// Tensor maximum / minimum / clamp, the comparisons and select by mask: the
// order of the checks, the exact errors, scalar operands, broadcasting forms
// and the records.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

template <class T>
std::vector<T> flat(const Result<Tensor>& r) {
  const Tensor t = ok(r);
  EXPECT_TRUE(t.is_contiguous());
  const Tensor all = t.view_with_layout(
      Layout::contiguous_with_offset(Shape{t.elem_count()}, t.layout().start_offset()),
      BackpropOp());
  return ok(all.to_vec1<T>());
}

// ---- Comparisons ----

TEST(TensorCmp, SixComparisonsGiveByteMasks) {
  const Tensor a = tensor<float>({1, 2, 3}, Shape(3));
  const Tensor b = tensor<float>({3, 2, 1}, Shape(3));
  const struct {
    CompareOp op;
    std::vector<uint8_t> want;
  } cases[] = {
      {CompareOp::Eq, {0, 1, 0}}, {CompareOp::Ne, {1, 0, 1}}, {CompareOp::Le, {1, 1, 0}},
      {CompareOp::Ge, {0, 1, 1}}, {CompareOp::Lt, {1, 0, 0}}, {CompareOp::Gt, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    const Tensor m = ok(a.cmp(b, c.op));
    EXPECT_EQ(m.dtype(), DType::U8);
    EXPECT_EQ(flat<uint8_t>(m), c.want) << to_string(c.op);
  }
  EXPECT_EQ(flat<uint8_t>(a.lt(b)), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(flat<uint8_t>(a.ge(2.0)), (std::vector<uint8_t>{0, 1, 1}));
}

TEST(TensorCmp, ShapeIsCheckedBeforeElementType) {
  const Tensor f32 = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  const Tensor f64 = tensor<double>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  EXPECT_EQ(err(f32.cmp(f64, CompareOp::Eq)).message(),
            "dtype mismatch in cmp, lhs: F32, rhs: F64");
  const Tensor other = tensor<double>({1, 2, 3, 4, 5, 6}, Shape({3, 2}));
  EXPECT_EQ(err(f32.cmp(other, CompareOp::Eq)).message(),
            "shape mismatch in cmp, lhs: [2, 3], rhs: [3, 2]");
}

TEST(TensorCmp, ScalarIsConvertedToTheTensorTypeFirst) {
  // 0.5 on a U32 tensor becomes 0, so gt marks every nonzero element.
  const Tensor u = tensor<uint32_t>({0, 1, 7, 0}, Shape(4));
  EXPECT_EQ(flat<uint8_t>(u.cmp(0.5, CompareOp::Gt)), (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(flat<uint8_t>(u.cmp(int64_t{7}, CompareOp::Eq)), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(flat<uint8_t>(u.cmp(1.5f, CompareOp::Le)), (std::vector<uint8_t>{1, 1, 0, 1}));
  // Empty and rank-0 receivers go to the storage like any other.
  const Tensor empty = tensor<float>({}, Shape({2, 0}));
  const auto m = ok(empty.cmp(1.0, CompareOp::Lt));
  EXPECT_EQ(m.dims(), (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(m.dtype(), DType::U8);
  const Tensor s = tensor<int32_t>({3}, Shape());
  const auto ms = ok(s.cmp(int32_t{3}, CompareOp::Eq));
  EXPECT_EQ(ms.rank(), 0u);
  EXPECT_EQ(ok(ms.to_scalar<uint8_t>()), 1);
}

TEST(TensorCmp, BroadcastForms) {
  const Tensor col = tensor<int64_t>({0, 1, 2}, Shape({3, 1}));
  const Tensor row = tensor<int64_t>({0, 1, 2, 3}, Shape({1, 4}));
  const Tensor ge = ok(col.broadcast_ge(row));
  EXPECT_EQ(ge.dims(), (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(flat<uint8_t>(ge), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
  const Tensor m = tensor<float>({1, 2, 3, 3, 2, 1}, Shape({2, 3}));
  const Tensor v = tensor<float>({1, 2, 3}, Shape(3));
  EXPECT_EQ(flat<uint8_t>(m.broadcast_eq(v)), (std::vector<uint8_t>{1, 1, 1, 0, 1, 0}));
  const Tensor other = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({3, 2}));
  EXPECT_EQ(err(m.broadcast_lt(other)).message(),
            "shape mismatch in broadcast_lt, lhs: [2, 3], rhs: [3, 2]");
}

TEST(TensorCmp, RecordsOnlyATrackingLeftOperand) {
  const Tensor var = tensor<float>({1, 2}, Shape(2), /*is_variable=*/true);
  const Tensor plain = tensor<float>({2, 1}, Shape(2));
  const auto left = ok(var.cmp(plain, CompareOp::Lt));
  ASSERT_TRUE(left.op().has_op());
  EXPECT_EQ(left.op().node()->name, "cmp_lt");
  ASSERT_EQ(left.op().node()->inputs.size(), 1u);
  EXPECT_EQ(left.op().node()->inputs[0].id(), var.id());
  EXPECT_FALSE(left.is_variable());
  const auto right = ok(plain.cmp(var, CompareOp::Lt));
  EXPECT_FALSE(right.op().has_op());
}

// ---- Select by mask ----

TEST(TensorWhereCond, SelectsByNonzeroMask) {
  const Tensor mask = tensor<uint8_t>({1, 0, 2}, Shape(3));
  const Tensor t = tensor<int64_t>({1, 2, 3}, Shape(3));
  const Tensor f = tensor<int64_t>({4, 5, 6}, Shape(3));
  EXPECT_EQ(flat<int64_t>(mask.where_cond(t, f)), (std::vector<int64_t>{1, 5, 3}));
}

TEST(TensorWhereCond, CausalMaskBroadcastOverHeads) {
  // mask[i][j] = 1 where key j lies after query i; scores of shape [2, 2, 3, 3].
  const Tensor mask = tensor<uint8_t>({0, 1, 1, 0, 0, 1, 0, 0, 0}, Shape({3, 3}));
  std::vector<float> s(36);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  const Tensor scores = tensor<float>(s, Shape({2, 2, 3, 3}));
  const Tensor wide = ok(mask.broadcast_as(scores.shape()));
  const Tensor fill = ok(Tensor::full(-INFINITY, scores.shape(), Device::cpu()));
  const std::vector<float> got = flat<float>(wide.where_cond(fill, scores));
  ASSERT_EQ(got.size(), 36u);
  for (std::size_t i = 0; i < 36; ++i) {
    const std::size_t q = (i / 3) % 3, k = i % 3;
    EXPECT_EQ(got[i], k > q ? -INFINITY : s[i]) << i;
  }
}

TEST(TensorWhereCond, ChecksInOrder) {
  const Tensor f32_mask = tensor<float>({1, 0}, Shape(2));
  const Tensor a = tensor<float>({1, 2}, Shape(2));
  const Tensor h = ok(a.to_dtype(DType::F16));
  EXPECT_EQ(err(f32_mask.where_cond(a, a)).message(), "unsupported dtype F32 for op where-cond");
  // The value types are compared before the mask's type is looked at.
  EXPECT_EQ(err(f32_mask.where_cond(a, h)).message(),
            "dtype mismatch in where, lhs: F32, rhs: F16");
  // Shapes are never broadcast; on_true is checked first.
  const Tensor narrow_mask = tensor<uint8_t>({1, 0}, Shape({2, 1}));
  const Tensor wide = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  EXPECT_EQ(err(narrow_mask.where_cond(wide, wide)).message(),
            "shape mismatch in where_cond, lhs: [2, 1], rhs: [2, 3]");
  const Tensor ok = tensor<uint8_t>({1, 0, 1, 0, 1, 0}, Shape({2, 3}));
  EXPECT_EQ(err(ok.where_cond(wide, a)).message(),
            "shape mismatch in where_cond, lhs: [2, 3], rhs: [2]");
}

TEST(TensorWhereCond, RecordsWhenAnyOperandTracks) {
  const Tensor mask = tensor<uint8_t>({1, 0}, Shape(2));
  const Tensor var = tensor<float>({1, 2}, Shape(2), true);
  const Tensor plain = tensor<float>({3, 4}, Shape(2));
  const auto r = ok(mask.where_cond(plain, var));
  ASSERT_TRUE(r.op().has_op());
  EXPECT_EQ(r.op().node()->name, "where_cond");
  EXPECT_EQ(r.op().node()->inputs.size(), 3u);
  EXPECT_FALSE(ok(mask.where_cond(plain, plain)).op().has_op());
  // One storage behind all three operands.
  const Tensor both = tensor<uint8_t>({0, 3}, Shape(2));
  EXPECT_EQ(flat<uint8_t>(both.where_cond(both, both)), (std::vector<uint8_t>{0, 3}));
}

// ---- Maximum, minimum, clamp ----

TEST(TensorMinMax, SameShapeFormsAndTheirErrors) {
  const Tensor a = tensor<float>({1, 5, -2, 4, 0, 6}, Shape({2, 3}));
  const Tensor b = tensor<float>({3, 2, -1, 4, 1, 5}, Shape({2, 3}));
  EXPECT_EQ(flat<float>(a.maximum(b)), (std::vector<float>{3, 5, -1, 4, 1, 6}));
  EXPECT_EQ(flat<float>(a.minimum(b)), (std::vector<float>{1, 2, -2, 4, 0, 5}));
  const Tensor v = tensor<float>({1, 2, 3}, Shape(3));
  EXPECT_EQ(err(a.maximum(v)).message(), "shape mismatch in maximum, lhs: [2, 3], rhs: [3]");
  const Tensor h = ok(b.to_dtype(DType::F16));
  EXPECT_EQ(err(a.maximum(h)).message(), "dtype mismatch in maximum, lhs: F32, rhs: F16");
  EXPECT_EQ(err(a.minimum(h)).message(), "dtype mismatch in minimum, lhs: F32, rhs: F16");
  // An empty receiver returns itself, before the element types are compared.
  const Tensor e32 = tensor<float>({}, Shape({0, 2}));
  const Tensor e16 = ok(e32.to_dtype(DType::F16));
  const auto same = ok(e32.maximum(e16));
  EXPECT_EQ(same.id(), e32.id());
}

TEST(TensorMinMax, NanAndSignedZerosFollowTheLeftOperand) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Tensor a = tensor<float>({nan, 1.0f, -0.0f}, Shape(3));
  const Tensor b = tensor<float>({1.0f, nan, 0.0f}, Shape(3));
  const std::vector<float> mx = flat<float>(a.maximum(b));
  EXPECT_TRUE(std::isnan(mx[0]));
  EXPECT_EQ(mx[1], 1.0f);
  EXPECT_TRUE(std::signbit(mx[2]));
  // A NaN in the tensor survives a clamp; a NaN upper bound leaves the values
  // as the lower bound made them.
  const std::vector<float> c = flat<float>(a.clamp(0.0, 0.5));
  EXPECT_TRUE(std::isnan(c[0]));
  EXPECT_EQ(c[1], 0.5f);
  EXPECT_EQ(flat<float>(b.clamp(-1.0, nan))[0], 1.0f);
}

TEST(TensorMinMax, BroadcastForms) {
  const Tensor a = tensor<float>({1, 5, -2, 4, 0, 6}, Shape({2, 3}));
  const Tensor v = tensor<float>({2, 2, 2}, Shape(3));
  EXPECT_EQ(flat<float>(a.broadcast_maximum(v)), (std::vector<float>{2, 5, 2, 4, 2, 6}));
  EXPECT_EQ(flat<float>(v.broadcast_minimum(a)), (std::vector<float>{1, 2, -2, 2, 0, 2}));
  const Tensor other = tensor<float>(std::vector<float>(12, 0.0f), Shape({4, 3}));
  EXPECT_EQ(err(a.broadcast_minimum(other)).message(),
            "shape mismatch in broadcast_minimum, lhs: [2, 3], rhs: [4, 3]");
  // Same shapes: no view is made.
  EXPECT_EQ(flat<float>(a.broadcast_maximum(a)), flat<float>(a.maximum(a)));
  // [1, 3] against [0, 3]: the receiver's broadcast view, no storage work.
  const Tensor r = tensor<float>({1, 2, 3}, Shape({1, 3}));
  const Tensor e = tensor<float>({}, Shape({0, 3}));
  const auto out = ok(r.broadcast_maximum(e));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(out.shares_storage_with(r));
}

TEST(TensorMinMax, ScalarOperandsTakeTheReceiverType) {
  const Tensor f = tensor<float>({-1, 2}, Shape(2));
  const Tensor m = ok(f.maximum(0.0));
  EXPECT_EQ(m.dtype(), DType::F32);
  EXPECT_EQ(flat<float>(m), (std::vector<float>{0, 2}));
  const Tensor u = tensor<uint8_t>({1, 3}, Shape(2));
  const Tensor mu = ok(u.maximum(int64_t{2}));
  EXPECT_EQ(mu.dtype(), DType::U8);
  EXPECT_EQ(flat<uint8_t>(mu), (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(flat<uint8_t>(u.minimum(int32_t{2})), (std::vector<uint8_t>{1, 2}));
  const Tensor s = tensor<double>({4.5}, Shape());
  const auto ms = ok(s.minimum(1.0f));
  EXPECT_EQ(ms.rank(), 0u);
  EXPECT_EQ(ok(ms.to_scalar<double>()), 1.0);
}

TEST(TensorMinMax, ClampConvertsBoundsAndNeverComparesThem) {
  const Tensor i = tensor<int64_t>({-5, -1, 0, 1, 5}, Shape(5));
  // -1.5 and 1.5 become -1 and 1 on an I64 tensor.
  EXPECT_EQ(flat<int64_t>(i.clamp(-1.5, 1.5)), (std::vector<int64_t>{-1, -1, 0, 1, 1}));
  EXPECT_EQ(flat<int64_t>(i.clamp(int32_t{0}, int64_t{2})), (std::vector<int64_t>{0, 0, 0, 1, 2}));
  const Tensor f = tensor<float>({-3, 0, 3}, Shape(3));
  EXPECT_EQ(flat<float>(f.clamp(5.0, 1.0)), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(flat<float>(f.clamp(-1.0f, 1.0f)), (std::vector<float>{-1, 0, 1}));
  // Tensor bounds: a lower bound of the wrong shape fails in maximum, an
  // upper one in minimum.
  const Tensor lo = tensor<float>({0, 0, 0}, Shape(3));
  const Tensor bad = tensor<float>({0, 0}, Shape(2));
  const Tensor hi = tensor<float>({1, 1, 1}, Shape(3));
  EXPECT_EQ(flat<float>(f.clamp(lo, hi)), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(err(f.clamp(bad, lo)).message(), "shape mismatch in maximum, lhs: [3], rhs: [2]");
  EXPECT_EQ(err(f.clamp(lo, bad)).message(), "shape mismatch in minimum, lhs: [3], rhs: [2]");
  // An empty tensor is returned itself.
  const Tensor e = tensor<float>({}, Shape({0}));
  const auto ce = ok(e.clamp(0.0, 1.0));
  EXPECT_EQ(ce.id(), e.id());
}

TEST(TensorMinMax, RecordsBothOperandsWhenEitherTracks) {
  const Tensor var = tensor<float>({1, 2}, Shape(2), true);
  const Tensor plain = tensor<float>({2, 1}, Shape(2));
  const auto r = ok(var.maximum(plain));
  ASSERT_TRUE(r.op().has_op());
  EXPECT_EQ(r.op().node()->name, "maximum");
  ASSERT_EQ(r.op().node()->inputs.size(), 2u);
  EXPECT_EQ(r.op().node()->inputs[0].id(), var.id());
  EXPECT_FALSE(r.is_variable());
  EXPECT_TRUE(ok(plain.minimum(var)).op().has_op());
  EXPECT_FALSE(ok(plain.minimum(plain)).op().has_op());
}

}  // namespace
}  // namespace tessra_core
