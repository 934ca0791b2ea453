// Tensor's two-operand arithmetic: strict same-shape forms, broadcasting
// forms, pow and the operator forms, with their records and exact errors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

TEST(TensorBinary, StrictFormsComputeElementwise) {
  const Tensor a = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  const Tensor b = tensor<float>({10, 20, 30, 40, 50, 60}, Shape({2, 3}));
  EXPECT_EQ(flat<float>(ok(a.add(b))), (std::vector<float>{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(flat<float>(ok(a.sub(b))), (std::vector<float>{-9, -18, -27, -36, -45, -54}));
  EXPECT_EQ(flat<float>(ok(a.mul(b))), (std::vector<float>{10, 40, 90, 160, 250, 360}));
  EXPECT_EQ(flat<float>(ok(b.div(a))), (std::vector<float>{10, 10, 10, 10, 10, 10}));
  const auto r = ok(a.add(b));
  EXPECT_EQ(r.dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_FALSE(r.op().has_op());
  // Views with their own layouts: a transposed operand is read through it.
  const Tensor bt = tensor<float>({10, 40, 20, 50, 30, 60}, Shape({3, 2}));
  const Tensor bt_t = ok(bt.t());
  EXPECT_EQ(flat<float>(ok(a.add(bt_t))), (std::vector<float>{11, 22, 33, 44, 55, 66}));
}

TEST(TensorBinary, ErrorsNameTheOperation) {
  const Tensor a = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  const Tensor v = tensor<float>({1, 2, 3}, Shape({3}));
  EXPECT_EQ(err(a.add(v)).message(), "shape mismatch in add, lhs: [2, 3], rhs: [3]");
  EXPECT_EQ(err(a - v).message(), "shape mismatch in sub, lhs: [2, 3], rhs: [3]");
  const Tensor h = ok(a.to_dtype(DType::F16));
  EXPECT_EQ(err(a.mul(h)).message(), "dtype mismatch in mul, lhs: F32, rhs: F16");
  EXPECT_EQ(err(v.mul(h)).message(), "shape mismatch in mul, lhs: [3], rhs: [2, 3]");
  EXPECT_EQ(err(v.broadcast_sub(tensor<float>({1, 2, 3, 4}, Shape({4})))).message(),
            "shape mismatch in broadcast_sub, lhs: [3], rhs: [4]");
  EXPECT_EQ(err(a.pow(v)).message(), "shape mismatch in mul, lhs: [3], rhs: [2, 3]");
  const Tensor i = tensor<int32_t>({1, 2}, Shape({2}));
  const Tensor z = tensor<int32_t>({1, 0}, Shape({2}));
  EXPECT_EQ(err(i.div(z)).message(), "attempt to divide by zero");
  const Tensor m = tensor<int32_t>({1, INT32_MIN}, Shape({2}));
  const Tensor n1 = tensor<int32_t>({1, -1}, Shape({2}));
  EXPECT_EQ(err(m / n1).message(), "attempt to divide with overflow");
}

TEST(TensorBinary, BroadcastFormsBringBothOperandsToTheCommonShape) {
  const Tensor a = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  const Tensor row = tensor<float>({10, 20, 30}, Shape({3}));
  EXPECT_EQ(flat<float>(ok(a.broadcast_add(row))), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  const Tensor col = tensor<float>({10, 20}, Shape({2, 1}));
  EXPECT_EQ(flat<float>(ok(a.broadcast_sub(col))), (std::vector<float>{-9, -8, -7, -16, -15, -14}));
  const Tensor r13 = tensor<float>({1, 2, 3}, Shape({1, 3}));
  const auto outer = ok(col.broadcast_mul(r13));
  EXPECT_EQ(outer.dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(flat<float>(outer), (std::vector<float>{10, 20, 30, 20, 40, 60}));
  const Tensor c41 = tensor<float>({1, 2, 3, 4}, Shape({4, 1}));
  EXPECT_EQ(ok(row.broadcast_sub(c41)).dims(), (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(flat<float>(ok(a.broadcast_div(a))), (std::vector<float>(6, 1.0f)));
  // [1, 3] against [0, 3]: the left operand's empty broadcast view comes back.
  const Tensor e = ok(Tensor::zeros(Shape({0, 3}), DType::F32, Device::cpu()));
  const auto be = ok(r13.broadcast_add(e));
  EXPECT_EQ(be.dims(), (std::vector<std::size_t>{0, 3}));
  EXPECT_FALSE(tensor<float>({1, 2}, Shape({2})).broadcast_add(e).has_value());
}

TEST(TensorBinary, EmptyShortcutAndRankZero) {
  const Tensor ef = ok(Tensor::zeros(Shape({0, 4}), DType::F32, Device::cpu()));
  const Tensor eu = ok(Tensor::zeros(Shape({0, 4}), DType::U8, Device::cpu()));
  const auto r = ok(ef.sub(eu));
  EXPECT_EQ(r.id(), ef.id());
  const Tensor s1 = tensor<float>({2}, Shape());
  const Tensor s2 = tensor<float>({3}, Shape());
  const auto s = ok(s1.add(s2));
  EXPECT_EQ(s.rank(), 0u);
  EXPECT_EQ(ok(s.to_scalar<float>()), 5.0f);
}

TEST(TensorBinary, RecordsOnlyWhenAnOperandTracks) {
  const Tensor a = tensor<float>({1, 2}, Shape({2}));
  const Tensor v = tensor<float>({3, 4}, Shape({2}), true);
  const auto r = ok(a.mul(v));
  ASSERT_TRUE(r.op().has_op());
  EXPECT_EQ(r.op().node()->inputs.size(), 2u);
  EXPECT_EQ(r.op().node()->inputs[0].id(), a.id());
  EXPECT_EQ(r.op().node()->inputs[1].id(), v.id());
  EXPECT_FALSE(ok(a.mul(a)).op().has_op());
}

TEST(TensorBinary, PowIsExpOfProductWithLog) {
  const Tensor base = tensor<float>({2, 3}, Shape({2}));
  const Tensor ex = tensor<float>({3, 2}, Shape({2}));
  const auto p = flat<float>(ok(base.pow(ex)));
  EXPECT_FLOAT_EQ(p[0], std::exp(3.0f * std::log(2.0f)));
  EXPECT_FLOAT_EQ(p[1], std::exp(2.0f * std::log(3.0f)));
}

TEST(TensorBinary, OperatorForms) {
  const Tensor x = tensor<float>({1, 2, 4}, Shape({3}));
  const Tensor y = tensor<float>({4, 4, 4}, Shape({3}));
  EXPECT_EQ(flat<float>(*(x + y)), (std::vector<float>{5, 6, 8}));
  EXPECT_EQ(flat<float>(*(x * y)), (std::vector<float>{4, 8, 16}));
  EXPECT_EQ(flat<float>(*(x / y)), (std::vector<float>{0.25f, 0.5f, 1}));
  EXPECT_EQ(flat<float>(*(x + x.add(y))), (std::vector<float>{6, 8, 12}));
  EXPECT_EQ(flat<float>(*(x.add(y) * x)), (std::vector<float>{5, 12, 32}));
  EXPECT_EQ(flat<float>(*(2.0 - x)), flat<float>(ok(x.affine(-1, 2))));
  EXPECT_EQ(flat<float>(*(x - 2.0)), flat<float>(ok(x.affine(1, -2))));
  EXPECT_EQ(flat<float>(*(x / 4.0)), flat<float>(ok(x.affine(0.25, 0))));
  EXPECT_EQ(flat<float>(*(3.0 * x)), (std::vector<float>{3, 6, 12}));
  EXPECT_EQ(flat<float>(*(1.0 + x)), (std::vector<float>{2, 3, 5}));
  EXPECT_EQ(flat<float>(*(2.0 / x)), (std::vector<float>{2, 1, 0.5f}));
  EXPECT_EQ(flat<float>(*(x / 0.0)), (std::vector<float>(3, INFINITY)));
  // A result holding an error is passed on unchanged.
  const Tensor w = tensor<float>({1, 2}, Shape({2}));
  const auto bad = x.add(w);
  EXPECT_EQ(err(y + bad).message(), err(bad).message());
  EXPECT_EQ(err(bad * y).message(), err(bad).message());
}

}  // namespace
}  // namespace tessra_core
