// The basic layers against values computed by hand: Linear on every road
// (contiguous rank 3 and 4 folded into one product, strided inputs through the
// batched product, rank 2, refused ranks), Embedding, LayerNorm on its fused
// and step-by-step roads, and RmsNorm.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nn_test_util.h"
#include "tessra_nn/embedding.h"
#include "tessra_nn/layer_norm.h"
#include "tessra_nn/linear.h"

namespace tessra_nn {
namespace {

using namespace tessra_nn::testing;
using tessra_core::D;

// y[r, o] = sum_i x[r, i] * w[o, i] + b[o], over the rows of x flattened.
std::vector<double> linear_by_hand(const std::vector<double>& x, const std::vector<double>& w,
                                   const std::vector<double>* b, std::size_t in,
                                   std::size_t out) {
  const std::size_t rows = x.size() / in;
  std::vector<double> y(rows * out);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double s = b ? (*b)[o] : 0.0;
      for (std::size_t i = 0; i < in; ++i) s += x[r * in + i] * w[o * in + i];
      y[r * out + o] = s;
    }
  }
  return y;
}

class LinearTest : public ::testing::Test {
 protected:
  const std::size_t in = 8, out = 16;
  const Tensor w = tensor(pseudo_random(out * in, -1.0f, 1.0f, 31), Shape{out, in});
  const Tensor b = tensor(pseudo_random(out, -1.0f, 1.0f, 32), Shape{out});
  const std::vector<double> wv = values(w);
  const std::vector<double> bv = values(b);
};

TEST_F(LinearTest, ContiguousAndStridedInputsOfRankThreeAndFour) {
  const Linear layer(w, b);
  struct Case {
    std::vector<std::size_t> dims;  // input dims, last = in
  };
  for (const Case& c : std::vector<Case>{{{2, 5, 8}}, {{2, 3, 4, 8}}}) {
    const Shape shape(c.dims);
    const Tensor x = tensor(pseudo_random(shape.elem_count(), -2.0f, 2.0f, 33), shape);
    const std::vector<double> expected = linear_by_hand(values(x), wv, &bv, in, out);
    std::vector<std::size_t> out_dims = c.dims;
    out_dims.back() = out;

    const Tensor y = ok(layer.forward(x));
    EXPECT_EQ(y.dims(), out_dims);
    expect_close(values(y), expected, 1e-5);

    // The same values as a strided view: stored with the last two dimensions
    // swapped, then transposed back.
    const Tensor stored = ok(ok(x.transpose(D::Last, D::SecondLast)).contiguous());
    const Tensor strided = ok(stored.transpose(D::Last, D::SecondLast));
    ASSERT_FALSE(strided.is_contiguous());
    const Tensor ys = ok(layer.forward(strided));
    EXPECT_EQ(ys.dims(), out_dims);
    expect_close(values(ys), expected, 1e-5);
  }
}

TEST_F(LinearTest, RankTwoWithAndWithoutBiasAndRefusedRanks) {
  const Tensor x = tensor(pseudo_random(5 * in, -2.0f, 2.0f, 34), Shape{5, in});
  const Tensor y = ok(Linear(w, b).forward(x));
  EXPECT_EQ(y.dims(), (std::vector<std::size_t>{5, out}));
  expect_close(values(y), linear_by_hand(values(x), wv, &bv, in, out), 1e-5);

  const Tensor plain = ok(Linear(w, std::nullopt).forward(x));
  expect_close(values(plain), linear_by_hand(values(x), wv, nullptr, in, out), 1e-5);
  // No bias, no addition: exactly the product.
  EXPECT_EQ(values(plain), values(ok(x.matmul(ok(w.t())))));

  for (const Shape& s : {Shape{in}, Shape{1, 1, 1, 2, in}}) {
    const Tensor bad = tensor(std::vector<float>(s.elem_count(), 1.0f), s);
    auto r = Linear(w, b).forward(bad);
    ASSERT_FALSE(r) << tessra_core::to_string(s);
    EXPECT_EQ(err(r).kind(), tessra_core::ErrorKind::BinaryShapeMismatch);
  }
  // A wrong inner size fails in the product too.
  EXPECT_FALSE(Linear(w, b).forward(tensor(std::vector<float>(2 * 5 * 7, 1.0f), Shape{2, 5, 7})));
}

TEST_F(LinearTest, DebugText) {
  EXPECT_EQ(to_string(Linear(w, std::nullopt)),
            "Linear { weight: Tensor[dims 16, 8; f32], bias: None }");
  const Tensor small_bias = tensor<float>({1.0f, 2.5f}, Shape{2});
  EXPECT_EQ(to_string(Linear(w, small_bias)),
            "Linear { weight: Tensor[dims 16, 8; f32], bias: Some(Tensor[1, 2.5; f32]) }");
}

TEST(EmbeddingLayer, SelectsRowsForIdsOfAnyShape) {
  const Tensor table = tensor(pseudo_random(100 * 64, -1.0f, 1.0f, 40), Shape{100, 64});
  const Embedding e(table, 64);
  const std::vector<double> tv = values(table);

  const Tensor ids = tensor<uint32_t>({0, 99, 5, 5, 42, 1}, Shape{2, 3});
  const Tensor y = ok(e.forward(ids));
  EXPECT_EQ(y.dims(), (std::vector<std::size_t>{2, 3, 64}));
  const std::vector<double> yv = values(y);
  const std::vector<uint32_t> idv = {0, 99, 5, 5, 42, 1};
  for (std::size_t p = 0; p < idv.size(); ++p) {
    for (std::size_t h = 0; h < 64; ++h) ASSERT_EQ(yv[p * 64 + h], tv[idv[p] * 64 + h]);
  }

  EXPECT_EQ(ok(e.forward(tensor<int64_t>({1, 2, 3, 4, 5}, Shape{5}))).dims(),
            (std::vector<std::size_t>{5, 64}));

  auto out_of_range = e.forward(tensor<uint32_t>({3, 100}, Shape{2}));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(err(out_of_range).kind(), tessra_core::ErrorKind::InvalidIndex);
}

// (x - mean) / sqrt(var + eps) * w + b per row (mean omitted when not
// subtracting), by hand in f64.
std::vector<double> norm_by_hand(const std::vector<double>& x, std::size_t n,
                                 const std::vector<double>& w, const std::vector<double>* b,
                                 bool subtract_mean, double eps) {
  std::vector<double> y(x.size());
  for (std::size_t r = 0; r < x.size() / n; ++r) {
    double mean = 0.0;
    if (subtract_mean) {
      for (std::size_t j = 0; j < n; ++j) mean += x[r * n + j];
      mean /= static_cast<double>(n);
    }
    double var = 0.0;
    for (std::size_t j = 0; j < n; ++j) var += (x[r * n + j] - mean) * (x[r * n + j] - mean);
    var /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
      y[r * n + j] = (x[r * n + j] - mean) / std::sqrt(var + eps) * w[j] + (b ? (*b)[j] : 0.0);
    }
  }
  return y;
}

TEST(LayerNormLayer, FusedAndStepByStepRoadsGiveTheSameValues) {
  const std::size_t n = 6;
  const Tensor w = tensor<float>({1.0f, 2.0f, 0.5f, -1.0f, 1.5f, 1.0f}, Shape{n});
  const Tensor b = tensor<float>({0.0f, 0.5f, -0.5f, 1.0f, 0.0f, 2.0f}, Shape{n});
  // A variable input shows the road: the fused kernel records nothing, the
  // step-by-step road records its operations.
  const Tensor x = tensor(pseudo_random(4 * n, -2.0f, 2.0f, 50), Shape{4, n}, true);
  const std::vector<double> wv = values(w), bv = values(b);
  const double eps = 1e-5;

  struct Case {
    const char* what;
    Tensor input;
    std::optional<Tensor> bias;
    bool subtract_mean;
    bool fused;
  };
  const Tensor strided = ok(ok(ok(x.t()).contiguous()).t());  // same values, transposed layout
  ASSERT_FALSE(strided.is_contiguous());
  const std::vector<Case> cases = {
      {"contiguous with bias", x, b, true, true},
      {"contiguous without bias", x, std::nullopt, true, false},
      {"strided with bias", strided, b, true, false},
      {"no mean, no bias", x, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LayerNorm layer(w, c.bias, c.subtract_mean, eps);
    const Tensor y = ok(layer.forward(c.input));
    EXPECT_EQ(y.dims(), (std::vector<std::size_t>{4, n}));
    EXPECT_EQ(y.track_op(), !c.fused);
    expect_close(values(y),
                 norm_by_hand(values(x), n, wv, c.bias ? &bv : nullptr, c.subtract_mean, eps),
                 1e-5, 1e-5);
  }
}

TEST(LayerNormLayer, HalfInputOnTheStepRoadComputesInF32AndReturnsItsType) {
  const std::size_t n = 4;
  const Tensor w = ok(tensor<float>({1.0f, 1.0f, 2.0f, 1.0f}, Shape{n}).to_dtype(DType::BF16));
  const Tensor x = ok(tensor<float>({1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.0f, 1.0f, 2.0f}, Shape{2, n})
                          .to_dtype(DType::BF16));
  const Tensor y = ok(LayerNorm(w, std::nullopt, true, 1e-5).forward(x));
  EXPECT_EQ(y.dtype(), DType::BF16);
  expect_close(values(y), norm_by_hand(values(x), n, values(w), nullptr, true, 1e-5), 1e-2, 1e-2);
}

TEST(RmsNormLayer, HandValuesAndStridedInputMatchesItsContiguousCopy) {
  const Tensor w = tensor<float>({1.0f, 2.0f}, Shape{2});
  const Tensor x = tensor<float>({3.0f, 4.0f, -1.0f, 1.0f}, Shape{2, 2});
  const RmsNorm layer(w, 1e-6);
  const double r0 = std::sqrt(12.5 + 1e-6), r1 = std::sqrt(1.0 + 1e-6);
  expect_close(values(ok(layer.forward(x))), {3 / r0, 8 / r0, -1 / r1, 2 / r1}, 1e-6);

  const Tensor big = tensor(pseudo_random(5 * 16, -3.0f, 3.0f, 60), Shape{16, 5});
  const Tensor strided = ok(big.t());  // (5, 16), not contiguous
  const Tensor w16 = tensor(pseudo_random(16, 0.5f, 1.5f, 61), Shape{16});
  const RmsNorm wide(w16, 1e-5);
  expect_close(values(ok(wide.forward(strided))), values(ok(wide.forward(ok(strided.contiguous())))),
               1e-5, 1e-5);
}

}  // namespace
}  // namespace tessra_nn
