// Tensor matrix products: shapes and values, the order and texts of the shape
// checks, the zero case, records, element-type and striding errors passed
// through, and the broadcasting form's copies and errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"
#include "test_util.h"

namespace tessra_core {
namespace {

Tensor iota(Shape shape, bool is_variable = false) {
  std::vector<float> v(shape.elem_count());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) - 3.0f;
  auto t = ok(Tensor::from_vec_impl<float>(Vec<float>(v.begin(), v.end()), shape, Device::cpu(),
                                           is_variable));
  return t;
}

std::vector<float> values(const Tensor& t) {
  auto c = ok(t.force_contiguous());
  return ok(
      c.view_with_layout(Layout::contiguous(Shape{t.elem_count()}), BackpropOp()).to_vec1<float>());
}

// Reference product over row-major data: batches of (m x k) times (k x n),
// with the batch index of each side given by a mapping.
std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b,
                             std::size_t batches, std::size_t m, std::size_t k, std::size_t n,
                             std::size_t (*a_batch)(std::size_t),
                             std::size_t (*b_batch)(std::size_t)) {
  std::vector<float> out(batches * m * n, 0.0f);
  for (std::size_t q = 0; q < batches; ++q)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0;
        for (std::size_t p = 0; p < k; ++p)
          acc += static_cast<double>(a[a_batch(q) * m * k + i * k + p]) *
                 b[b_batch(q) * k * n + p * n + j];
        out[q * m * n + i * n + j] = static_cast<float>(acc);
      }
  return out;
}

std::size_t same(std::size_t q) { return q; }
std::size_t zero(std::size_t) { return 0; }

TEST(TensorMatmulTest, ProductsTakeTheLeftLeadingSizes) {
  struct Case {
    Shape lhs, rhs, out;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {3, 4}, {2, 4}},
      {{5, 2, 3}, {5, 3, 4}, {5, 2, 4}},
      {{2, 3, 4, 5}, {3, 2, 5, 6}, {2, 3, 4, 6}},  // only the batch counts are compared
  };
  for (const Case& c : cases) {
    const Tensor a = iota(c.lhs), b = iota(c.rhs);
    SCOPED_TRACE(to_string(c.lhs));
    auto r = ok(a.matmul(b));
    EXPECT_EQ(r.shape(), c.out);
    const std::size_t rk = c.lhs.rank();
    const std::size_t m = c.lhs.dims()[rk - 2], k = c.lhs.dims()[rk - 1], n = c.rhs.dims()[rk - 1];
    EXPECT_EQ(values(r), reference(values(a), values(b), c.out.elem_count() / (m * n), m, k, n,
                                    same, same));
  }
}

TEST(TensorMatmulTest, ShapeChecksNameMatmulWithBothShapes) {
  struct Case {
    Shape lhs, rhs;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {4, 5}, "shape mismatch in matmul, lhs: [2, 3], rhs: [4, 5]"},
      {{3}, {3}, "shape mismatch in matmul, lhs: [3], rhs: [3]"},
      {{2, 3}, {5, 3, 4}, "shape mismatch in matmul, lhs: [2, 3], rhs: [5, 3, 4]"},
      {{2, 2, 3}, {3, 3, 4}, "shape mismatch in matmul, lhs: [2, 2, 3], rhs: [3, 3, 4]"},
  };
  for (const Case& c : cases) {
    auto r = iota(c.lhs).matmul(iota(c.rhs));
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(err(r).kind(), ErrorKind::BinaryShapeMismatch);
    EXPECT_EQ(err(r).message(), c.msg);
  }
}

TEST(TensorMatmulTest, NothingToMultiplyGivesUnrecordedZeros) {
  const Tensor var = iota({2, 0}, true);
  auto z = ok(var.matmul(iota({5, 3})));  // depth 0: the rhs depth is not compared
  EXPECT_EQ(z.shape(), Shape({2, 3}));
  EXPECT_EQ(values(z), std::vector<float>(6, 0.0f));
  EXPECT_FALSE(z.track_op());
  auto e = ok(iota({0, 3}).matmul(iota({3, 4}, true)));
  EXPECT_EQ(e.shape(), Shape({0, 4}));
  EXPECT_FALSE(e.track_op());

  // A storage-only element type cannot even be zero-filled.
  auto f4 =
      ok(Tensor::from_raw_buffer({}, DType::F4, std::vector<std::size_t>{2, 0}, Device::cpu()));
  auto r = f4.matmul(f4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(), "unsupported dtype F4 for op zeros");
}

TEST(TensorMatmulTest, RecordsOnlyWhenAnOperandTracks) {
  const Tensor a = iota({2, 3}), b = iota({3, 2}, true);
  auto r = ok(a.matmul(b));
  ASSERT_NE(r.op().node(), nullptr);
  EXPECT_EQ(r.op().node()->name, "matmul");
  ASSERT_EQ(r.op().node()->inputs.size(), 2u);
  EXPECT_EQ(r.op().node()->inputs[0].id(), a.id());
  EXPECT_EQ(r.op().node()->inputs[1].id(), b.id());
  EXPECT_FALSE(r.is_variable());
  auto plain = ok(a.matmul(iota({3, 2})));
  EXPECT_TRUE(plain.op().is_none());
}

TEST(TensorMatmulTest, StorageErrorsPassThrough) {
  auto half = ok(Tensor::zeros({3, 4}, DType::F16, Device::cpu()));
  auto mixed = iota({2, 3}).matmul(half);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(err(mixed).message(), "dtype mismatch in matmul, lhs: F32, rhs: F16");

  auto u = ok(Tensor::zeros({2, 2}, DType::U32, Device::cpu()));
  auto ints = u.matmul(u);
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(err(ints).message(), "unsupported dtype U32 for op matmul");

  auto rank5 = iota({1, 2, 2, 2, 3}).matmul(iota({1, 2, 2, 3, 2}));
  ASSERT_FALSE(rank5.has_value());
  EXPECT_EQ(err(rank5).kind(), ErrorKind::MatMulUnexpectedStriding);
}

TEST(TensorMatmulTest, TransposedViewsAndSelfProductsReadInPlace) {
  const Tensor a = iota({3, 2});
  auto at = ok(a.t());
  ASSERT_FALSE(at.is_contiguous());
  auto view = ok(at.matmul(a));  // both operands share one storage
  auto copy = ok(ok(at.contiguous()).matmul(a));
  EXPECT_EQ(view.shape(), Shape({2, 2}));
  EXPECT_EQ(values(view), values(copy));
  auto self = iota({3, 3}).matmul(iota({3, 3}));
  ASSERT_TRUE(self.has_value());
}

TEST(TensorMatmulTest, BroadcastMatmulCopiesOnlyTheOperandThatGrows) {
  struct Case {
    Shape lhs, rhs, out;
    bool lhs_copied, rhs_copied;
    std::size_t (*a_batch)(std::size_t);
    std::size_t (*b_batch)(std::size_t);
  };
  const std::vector<Case> cases = {
      {{2, 3, 4}, {4, 5}, {2, 3, 5}, false, true, same, zero},
      {{3, 4}, {2, 4, 5}, {2, 3, 5}, true, false, zero, same},
      {{2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}, true, true,
       [](std::size_t q) { return q / 5; }, [](std::size_t q) { return q % 5; }},
      {{3, 4}, {4, 5}, {3, 5}, false, false, same, same},
  };
  for (const Case& c : cases) {
    const Tensor a = iota(c.lhs, true), b = iota(c.rhs, true);
    SCOPED_TRACE(to_string(c.lhs));
    auto r = ok(a.broadcast_matmul(b));
    EXPECT_EQ(r.shape(), c.out);
    const std::size_t rk = c.out.rank();
    const std::size_t m = c.out.dims()[rk - 2], n = c.out.dims()[rk - 1];
    const std::size_t k = c.lhs.dims()[c.lhs.rank() - 1];
    EXPECT_EQ(values(r), reference(values(a), values(b), c.out.elem_count() / (m * n), m, k, n,
                                    c.a_batch, c.b_batch));
    // The product's operands are the inputs themselves or their copies.
    ASSERT_NE(r.op().node(), nullptr);
    const auto& in = r.op().node()->inputs;
    EXPECT_EQ(in[0].id() != a.id(), c.lhs_copied);
    EXPECT_EQ(in[1].id() != b.id(), c.rhs_copied);
    if (c.rhs_copied) {
      EXPECT_EQ(in[1].op().node()->name, "copy");
    }
  }
}

TEST(TensorMatmulTest, BroadcastMatmulShapeErrors) {
  struct Case {
    Shape lhs, rhs;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {{2, 3, 4}, {3, 4, 5}, "shape mismatch in broadcast_matmul, lhs: [2], rhs: [3]"},
      {{3, 4}, {5, 6}, "different inner dimensions in broadcast matmul [3, 4] [5, 6]"},
      {{4}, {4, 5}, "only 2d matrixes are supported [4] [4, 5]"},
  };
  for (const Case& c : cases) {
    auto r = iota(c.lhs).broadcast_matmul(iota(c.rhs));
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(err(r).message(), c.msg);
  }
}

}  // namespace
}  // namespace tessra_core
