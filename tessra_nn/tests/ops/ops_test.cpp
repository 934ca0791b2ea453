// The neural-network operations: softmax and log-softmax along any dimension,
// the shape checks in front of the fused kernels, dropout, the gated and
// piecewise activations, fused attention's refusal on the CPU, and which
// results record their producing operation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nn_test_util.h"
#include "tessra_nn/ops.h"

namespace tessra_nn {
namespace {

using namespace tessra_nn::testing;
using tessra_core::D;

TEST(Softmax, AlongDimensionZeroColumnsSumToOne) {
  const Tensor x = tensor<float>({1.0f, -2.0f, 0.5f, 3.0f, 0.0f, -1.5f}, Shape{2, 3});
  const Tensor y = ok(softmax(x, 0));
  for (double s : values(ok(y.sum(0)))) EXPECT_NEAR(s, 1.0, 1e-6);
  // Each column by hand.
  const std::vector<double> v = values(y);
  EXPECT_NEAR(v[0], 1.0 / (1.0 + std::exp(2.0)), 1e-6);
  EXPECT_NEAR(v[3], std::exp(2.0) / (1.0 + std::exp(2.0)), 1e-6);
  // The last dimension by selector equals the fused kernel.
  expect_close(values(ok(softmax(x, D::Last))), values(ok(softmax_last_dim(x))), 1e-7);
}

TEST(Softmax, LogSoftmaxIsTheLogarithmOfSoftmax) {
  const Tensor x = tensor<float>({1.0f, -2.0f, 0.5f, 3.0f, 0.0f, -1.5f}, Shape{2, 3});
  for (Dim d : {Dim(0), Dim(1), Dim(D::Last)}) {
    const std::vector<double> expected = values(ok(ok(softmax(x, d)).log()));
    expect_close(values(ok(log_softmax(x, d))), expected, 1e-6);
  }
}

TEST(Softmax, DimensionOutOfRangeNamesTheOperation) {
  const Tensor x = tensor<float>({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, Shape{2, 3});
  EXPECT_EQ(err(softmax(x, 2)).message(), "softmax: dimension index 2 out of range for shape [2, 3]");
  EXPECT_EQ(err(log_softmax(x, D::FromEnd(3))).message(),
            "log-softmax: dimension index -3 out of range for shape [2, 3]");
}

TEST(NormChecks, RmsNormShapes) {
  const Tensor x = tensor(pseudo_random(48, -1.0f, 1.0f), Shape{2, 3, 8});
  EXPECT_EQ(ok(rms_norm(x, tensor(std::vector<float>(8, 1.0f), Shape{8}), 1e-5f)).dims(),
            (std::vector<std::size_t>{2, 3, 8}));

  struct Case {
    const char* what;
    tessra_core::Result<Tensor> result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short weight", rms_norm(x, tensor(std::vector<float>(7, 1.0f), Shape{7}), 1e-5f),
       "shape mismatch in rms-norm [2, 3, 8] [7]"},
      {"weight of rank 2", rms_norm(x, tensor(std::vector<float>(8, 1.0f), Shape{1, 8}), 1e-5f),
       "unexpected rank, expected: 1, got: 2 ([1, 8])"},
      {"scalar input", rms_norm(tensor<float>({1.0f}, Shape()), tensor<float>({1.0f}, Shape{1}), 1e-5f),
       "dim: dimension index -1 out of range for shape []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(err(c.result).message(), c.message);
  }
}

TEST(NormChecks, LayerNormShapes) {
  const Tensor x = tensor(pseudo_random(16, -1.0f, 1.0f), Shape{2, 8});
  const Tensor w8 = tensor(std::vector<float>(8, 1.0f), Shape{8});
  const Tensor b7 = tensor(std::vector<float>(7, 0.0f), Shape{7});
  EXPECT_EQ(err(layer_norm(x, w8, b7, 1e-5f)).message(),
            "shape mismatch in layer-norm src: [2, 8] alpha: [8] beta: [7]");
  EXPECT_EQ(err(layer_norm(x, b7, w8, 1e-5f)).message(),
            "shape mismatch in layer-norm src: [2, 8] alpha: [7] beta: [8]");
  EXPECT_EQ(err(layer_norm(x, w8, tensor(std::vector<float>(8, 0.0f), Shape{2, 4}), 1e-5f))
                .message(),
            "unexpected rank, expected: 1, got: 2 ([2, 4])");
}

TEST(Dropout, ProbabilityMustLieInHalfOpenUnitInterval) {
  const Tensor x = tensor<float>({1.0f, 2.0f}, Shape{2});
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "dropout probability has to be in [0, 1), got 1"},
      {-0.1f, "dropout probability has to be in [0, 1), got -0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "dropout probability has to be in [0, 1), got NaN"},
  };
  for (const auto& [p, message] : cases) {
    auto r = dropout(x, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(err(r).message(), message);
  }
}

TEST(Dropout, ZeroKeepsEverythingAndHalfZeroesOrDoubles) {
  const Tensor x = tensor(pseudo_random(4096, 0.5f, 2.0f), Shape{64, 64});
  EXPECT_EQ(values(ok(dropout(x, 0.0f))), values(x));

  const std::vector<double> in = values(x);
  const std::vector<double> out = values(ok(dropout(x, 0.5f)));
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (out[i] == 0.0) {
      ++zeros;
    } else {
      EXPECT_DOUBLE_EQ(out[i], 2.0 * in[i]) << i;
    }
  }
  // 4096 fair draws: far outside this range only with negligible probability.
  EXPECT_GT(zeros, 1700u);
  EXPECT_LT(zeros, 2400u);
}

TEST(Dropout, LayerOutsideTrainingReturnsTheInputHandle) {
  const Tensor x = tensor<float>({1.0f, 2.0f, 3.0f}, Shape{3});
  const Dropout layer(0.5f);
  const Tensor y = ok(layer.forward_t(x, false));
  EXPECT_EQ(y.id(), x.id());
  EXPECT_TRUE(y.shares_storage_with(x));
  const Tensor trained = ok(Dropout(0.0f).forward_t(x, true));
  EXPECT_NE(trained.id(), x.id());
  EXPECT_EQ(values(trained), values(x));
}

TEST(GatedAndPiecewise, SwigluHalvesTheLastDimension) {
  const Tensor x = tensor<float>({1.0f, -1.0f, 2.0f, 0.0f, 3.0f, 4.0f, 5.0f, 6.0f}, Shape{1, 8});
  const Tensor y = ok(swiglu(x));
  EXPECT_EQ(y.dims(), (std::vector<std::size_t>{1, 4}));
  auto silu_ref = [](double v) { return v / (1.0 + std::exp(-v)); };
  expect_close(values(y), {silu_ref(1) * 3, silu_ref(-1) * 4, silu_ref(2) * 5, 0.0}, 1e-6);

  auto odd = swiglu(tensor(std::vector<float>(10, 1.0f), Shape{2, 5}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(err(odd).kind(), tessra_core::ErrorKind::BinaryShapeMismatch);

  auto single = swiglu(tensor<float>({1.0f, 2.0f}, Shape{2, 1}));
  ASSERT_FALSE(single);
  EXPECT_EQ(err(single).message(), "swiglu needs a last dimension of at least 2, got shape [2, 1]");
}

TEST(GatedAndPiecewise, HardSigmoidLeakyReluMishAndSilu) {
  const Tensor x = tensor<float>({-4.0f, -3.0f, 0.0f, 3.0f, 4.0f}, Shape{5});
  expect_close(values(ok(hard_sigmoid(x))), {0.0, 0.0, 0.5, 1.0, 1.0}, 1e-7);

  const Tensor y = tensor<float>({-2.0f, 2.0f, 0.0f}, Shape{3});
  expect_close(values(ok(leaky_relu(y, 0.01))), {-0.02, 2.0, 0.0}, 1e-7);

  const Tensor z = tensor<float>({0.0f, 1.0f, -1.0f}, Shape{3});
  auto mish_ref = [](double v) { return v * std::tanh(std::log1p(std::exp(v))); };
  expect_close(values(ok(mish(z))), {0.0, mish_ref(1.0), mish_ref(-1.0)}, 1e-6);
  expect_close(values(ok(silu(z))), {0.0, 1.0 / (1.0 + std::exp(-1.0)), -1.0 / (1.0 + std::exp(1.0))},
               1e-6);
}

TEST(Sdpa, FailsOnTheCpu) {
  const Tensor q = tensor(std::vector<float>(8, 1.0f), Shape{1, 2, 4});
  auto r = sdpa(q, q, q, std::nullopt, true, 0.5f, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).message(), "SDPA has no cpu impl");
  auto masked = sdpa(q, q, q, q, false, 0.5f, 1.0f);
  ASSERT_FALSE(masked);
}

TEST(Records, FusedResultsRecordNothingWhileCompositionsDo) {
  const Tensor x = tensor(pseudo_random(12, -1.0f, 1.0f), Shape{3, 4}, /*is_variable=*/true);
  const Tensor w = tensor(std::vector<float>(4, 1.0f), Shape{4}, /*is_variable=*/true);
  EXPECT_FALSE(ok(softmax_last_dim(x)).track_op());
  EXPECT_FALSE(ok(rms_norm(x, w, 1e-5f)).track_op());
  EXPECT_FALSE(ok(layer_norm(x, w, w, 1e-5f)).track_op());

  const Tensor s = ok(sigmoid(x));
  ASSERT_TRUE(s.op().has_op());
  EXPECT_EQ(s.op().node()->name, "custom_op1");
  ASSERT_EQ(s.op().node()->inputs.size(), 1u);
  EXPECT_EQ(s.op().node()->inputs[0].id(), x.id());
  EXPECT_TRUE(ok(softmax(x, 1)).track_op());
  EXPECT_TRUE(ok(log_softmax(x, 1)).track_op());
  EXPECT_TRUE(ok(mish(x)).track_op());
  // An input that tracks nothing gives a sigmoid without record.
  EXPECT_FALSE(ok(sigmoid(tensor<float>({1.0f, 2.0f}, Shape{2}))).track_op());
}

}  // namespace
}  // namespace tessra_nn
