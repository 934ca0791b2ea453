#include "corrin_quant/unquantized.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::err;
using testing::ok;
using testing::pseudo_random;
using testing::values;
using tessra_core::Shape;

UnquantLinear make(const Tensor& w, std::optional<Tensor> b = std::nullopt) {
  return ok(UnquantLinear::new_(UnquantConfig{w, std::move(b)}));
}

struct DenseCase {
  const char* label;
  std::vector<std::size_t> x_dims;
  bool with_bias;
};

class UnquantForward : public ::testing::TestWithParam<DenseCase> {};

TEST_P(UnquantForward, MatchesTheDirectProduct) {
  const DenseCase& c = GetParam();
  constexpr std::size_t in = 24, out = 5;
  std::size_t rows = 1;
  for (std::size_t i = 0; i + 1 < c.x_dims.size(); ++i) rows *= c.x_dims[i];
  const std::vector<float> xv = pseudo_random(rows * in, 11);
  const std::vector<float> wv = pseudo_random(out * in, 12);
  const std::vector<float> bv = pseudo_random(out, 13);
  std::vector<std::size_t> x_dims = c.x_dims;
  x_dims.back() = in;
  const Tensor x = testing::tensor(xv, Shape{x_dims});
  std::optional<Tensor> b;
  if (c.with_bias) b = testing::tensor(bv, Shape{out});
  const UnquantLinear layer = make(testing::tensor(wv, Shape{out, in}), b);
  EXPECT_EQ(layer.has_bias(), c.with_bias);

  const Tensor y = ok(layer.forward(x));
  std::vector<std::size_t> expected_dims = x_dims;
  expected_dims.back() = out;
  EXPECT_EQ(y.dims(), expected_dims);
  const std::vector<double> ref =
      testing::reference_product(xv, wv, c.with_bias ? &bv : nullptr, rows, out, in);
  const std::vector<float> got = values(y);
  ASSERT_EQ(got.size(), ref.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], ref[i], 1e-4) << i;
  // forward is forward_raw on a plain layer: no conversion around it.
  EXPECT_EQ(values(ok(layer.forward_raw(x))), got);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnquantForward,
    ::testing::Values(DenseCase{"one_row", {1, 0}, false}, DenseCase{"one_row_bias", {1, 0}, true},
                      DenseCase{"rows", {7, 0}, false}, DenseCase{"rows_bias", {7, 0}, true},
                      DenseCase{"batch_seq", {2, 3, 0}, false},
                      DenseCase{"batch_seq_bias", {2, 3, 0}, true},
                      DenseCase{"batch_heads_seq_bias", {2, 2, 3, 0}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UnquantLinear, RanksTheProductCannotTakeFail) {
  const UnquantLinear layer = make(testing::tensor(pseudo_random(3 * 4, 1), Shape{3, 4}),
                                   testing::tensor(pseudo_random(3, 2), Shape{3}));
  EXPECT_FALSE(layer.forward(testing::tensor(pseudo_random(4, 3), Shape{4})).has_value());
  EXPECT_FALSE(
      layer.forward(testing::tensor(pseudo_random(4, 3), Shape{1, 1, 1, 1, 4})).has_value());
  EXPECT_FALSE(layer.forward(testing::tensor({1.0f}, Shape{})).has_value());
}

TEST(UnquantLinear, SimpleAnswers) {
  const Tensor w = testing::tensor(pseudo_random(3 * 4, 1), Shape{3, 4});
  const UnquantLinear layer = make(w);
  EXPECT_EQ(layer.name(), "unquant-linear");
  EXPECT_TRUE(layer.isq_serde_supported());
  EXPECT_FALSE(layer.quantized_act_type().has_value());
  EXPECT_EQ(layer.dtype_and_device().first, DType::F32);
  EXPECT_EQ(ok(layer.dequantize_w()).id(), w.id());  // shared, not copied
  const auto wb = layer.unquant_weight_bias();
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(wb->first.id(), w.id());
  EXPECT_FALSE(wb->second.has_value());
  EXPECT_FALSE(layer.get_qtensor());
  EXPECT_FALSE(layer.is_distributed().has_value());
  EXPECT_EQ(layer.debug_text(), "UnquantLinear { w: Tensor[[3, 4]; F32], b: None, stats: Off }");
}

TEST(UnquantLinear, OtherConfigurationsAreAProgrammingError) {
  EXPECT_THROW((void)UnquantLinear::new_(DummyConfig{}), tessra_core::Panic);
}

TEST(UnquantLinear, AddDeltaMakesANewLayerAndLeavesTheOldOne) {
  const std::vector<float> wv = pseudo_random(2 * 3, 5);
  const UnquantLinear layer = make(testing::tensor(wv, Shape{2, 3}));
  const Tensor x = testing::tensor({1.0f, 0.0f, 0.0f}, Shape{1, 3});
  const QuantMethodPtr merged =
      ok(layer.add_delta_w(testing::tensor({1, 1, 1, 1, 1, 1}, Shape{2, 3})));
  const std::vector<float> y_old = values(ok(layer.forward(x)));
  const std::vector<float> y_new = values(ok(merged->forward(x)));
  EXPECT_FLOAT_EQ(y_old[0], wv[0]);
  EXPECT_FLOAT_EQ(y_new[0], wv[0] + 1.0f);
  EXPECT_FLOAT_EQ(y_new[1], wv[3] + 1.0f);

  EXPECT_FALSE(layer.add_delta_w(testing::tensor({1, 1}, Shape{1, 2})).has_value());
  EXPECT_EQ(values(ok(layer.forward(x))), y_old);
}

// Experts e hold w_e[o, i] = 100 e + 10 o + i, so each product names its expert.
class UnquantGather : public ::testing::Test {
 protected:
  static constexpr std::size_t kExperts = 4, kOut = 2, kIn = 3;
  static Tensor make_stack() {
    std::vector<float> wv;
    for (std::size_t e = 0; e < kExperts; ++e)
      for (std::size_t o = 0; o < kOut; ++o)
        for (std::size_t i = 0; i < kIn; ++i) wv.push_back(float(100 * e + 10 * o + i));
    return testing::tensor(wv, Shape{kExperts, kOut, kIn});
  }
  Tensor ids(const std::vector<uint32_t>& v, const Shape& s) const {
    return ok(Tensor::from_vec<uint32_t>(tessra_core::Vec<uint32_t>(v.begin(), v.end()), s,
                                         Device::cpu()));
  }
  // x rows are (1, 0, 0) + the row number on the second column.
  float expect(std::size_t e, std::size_t o, float x0, float x1) const {
    return x0 * float(100 * e + 10 * o) + x1 * float(100 * e + 10 * o + 1);
  }
  Tensor stack_ = make_stack();
};

TEST_F(UnquantGather, SingleTokenRowsAreMultipliedByEachChosenExpert) {
  const UnquantLinear layer = make(stack_);
  const Tensor x = testing::tensor({1, 1, 0, 1, 2, 0}, Shape{2, 1, 3});
  const Tensor y = ok(layer.gather_forward(x, ids({3, 0, 1, 2}, Shape{2, 2})));
  ASSERT_EQ(y.dims(), (std::vector<std::size_t>{2, 2, 2}));
  const std::vector<float> v = values(y);
  EXPECT_FLOAT_EQ(v[0], expect(3, 0, 1, 1));
  EXPECT_FLOAT_EQ(v[1], expect(3, 1, 1, 1));
  EXPECT_FLOAT_EQ(v[2], expect(0, 0, 1, 1));
  EXPECT_FLOAT_EQ(v[4], expect(1, 0, 1, 2));
  EXPECT_FLOAT_EQ(v[7], expect(2, 1, 1, 2));
}

TEST_F(UnquantGather, RoutedRowsAndBatchedShapes) {
  const UnquantLinear layer = make(stack_);
  // [N, K, H] with [N, K]
  const Tensor x3 = testing::tensor({1, 1, 0, 1, 2, 0}, Shape{1, 2, 3});
  const Tensor y3 = ok(layer.gather_forward(x3, ids({2, 1}, Shape{1, 2})));
  ASSERT_EQ(y3.dims(), (std::vector<std::size_t>{1, 2, 2}));
  EXPECT_FLOAT_EQ(values(y3)[2], expect(1, 0, 1, 2));
  // [B, S, K, H] with [B, S, K]
  const Tensor x4 = testing::tensor({1, 1, 0, 1, 2, 0}, Shape{1, 1, 2, 3});
  const Tensor y4 = ok(layer.gather_forward(x4, ids({0, 3}, Shape{1, 1, 2})));
  ASSERT_EQ(y4.dims(), (std::vector<std::size_t>{1, 1, 2, 2}));
  EXPECT_FLOAT_EQ(values(y4)[3], expect(3, 1, 1, 2));
  // [B, S, 1, 1, H] with [B, S, k]
  const Tensor x5 = testing::tensor({1, 3, 0}, Shape{1, 1, 1, 1, 3});
  const Tensor y5 = ok(layer.gather_forward(x5, ids({1, 2, 3}, Shape{1, 1, 3})));
  ASSERT_EQ(y5.dims(), (std::vector<std::size_t>{1, 1, 3, 2}));
  EXPECT_FLOAT_EQ(values(y5)[4], expect(3, 0, 1, 3));
}

TEST_F(UnquantGather, ShapeErrorsNameTheShapes) {
  const UnquantLinear layer = make(stack_);
  const auto mismatch = layer.gather_forward(testing::tensor(std::vector<float>(18, 1.f), Shape{2, 3, 3}),
                                             ids({0, 1, 2, 3, 0, 1, 2, 3}, Shape{2, 4}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(err(mismatch).message(),
            "UnquantLinear::gather_forward: input shape [2, 3, 3] does not match indices shape [2, 4]");
  const auto rank2 = layer.gather_forward(testing::tensor({1, 2, 3}, Shape{1, 3}), ids({0}, Shape{1, 1}));
  ASSERT_FALSE(rank2.has_value());
  EXPECT_EQ(err(rank2).message(), "UnquantLinear::gather_forward: unsupported input shape [1, 3]");
  // A dense weight has no experts.
  const UnquantLinear dense = make(testing::tensor(pseudo_random(6, 1), Shape{2, 3}));
  EXPECT_FALSE(dense.gather_forward(testing::tensor({1, 2, 3}, Shape{1, 1, 3}), ids({0}, Shape{1, 1}))
                   .has_value());
}

TEST(UnquantLinear, BatchMatmulSupportWantsContiguousInnerDims) {
  const Tensor a = testing::tensor(pseudo_random(2 * 3 * 4, 1), Shape{2, 3, 4});
  EXPECT_TRUE(UnquantLinear::supports_cublaslt_batch_matmul(a, a));
  EXPECT_FALSE(UnquantLinear::supports_cublaslt_batch_matmul(ok(a.transpose(1, 2)), a));
  const Tensor m = testing::tensor(pseudo_random(12, 1), Shape{3, 4});
  EXPECT_FALSE(UnquantLinear::supports_cublaslt_batch_matmul(m, a));
}

}  // namespace
}  // namespace corrin_quant
