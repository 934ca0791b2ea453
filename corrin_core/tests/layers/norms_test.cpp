#include "layers/norms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "attention/test_util.h"
#include "layers/builder_util.h"

namespace {

using corrin_test::builder;
using corrin_test::f32_tensor;
using corrin_test::random_values;
using corrin_test::to_f32_values;
using corrin_test::unwrap;
using tessra_core::DType;
using tessra_core::Tensor;
namespace layers = corrin_core::layers;

// y = x / sqrt(mean(x^2) + eps) * w per row of the last dimension.
std::vector<float> rms_direct(const std::vector<float>& x, const std::vector<float>& w, double eps) {
  const std::size_t d = w.size();
  std::vector<float> y(x.size());
  for (std::size_t r = 0; r < x.size() / d; ++r) {
    double ss = 0;
    for (std::size_t i = 0; i < d; ++i) ss += double(x[r * d + i]) * x[r * d + i];
    const double inv = 1.0 / std::sqrt(ss / double(d) + eps);
    for (std::size_t i = 0; i < d; ++i) y[r * d + i] = float(x[r * d + i] * inv * w[i]);
  }
  return y;
}

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

TEST(RmsNorm, NormalisesEveryRowAndScales) {
  const auto xv = random_values(2 * 3 * 4, 1, -3.0f, 3.0f);
  const auto wv = random_values(4, 2, 0.5f, 2.0f);
  const Tensor x = f32_tensor(xv, {2, 3, 4});
  const auto norm = unwrap(layers::RmsNorm::create(4, 1e-5, builder({{"weight", f32_tensor(wv, {4})}})));
  expect_near(to_f32_values(unwrap(norm.forward(x))), rms_direct(xv, wv, 1e-5), 1e-5f);
  // Weight ones and eps 0: every row has mean square 1.
  const layers::RmsNorm unit(unwrap(Tensor::ones(tessra_core::Shape{4}, DType::F32, tessra_core::Device::cpu())), 0.0);
  const auto y = to_f32_values(unwrap(unit.forward(x)));
  for (std::size_t r = 0; r < 6; ++r) {
    double ms = 0;
    for (std::size_t i = 0; i < 4; ++i) ms += double(y[r * 4 + i]) * y[r * 4 + i];
    EXPECT_NEAR(ms / 4, 1.0, 1e-5);
  }
  // The quantized-model norm computes the same.
  const layers::QRmsNorm q(f32_tensor(wv, {4}), 1e-5f);
  expect_near(to_f32_values(unwrap(q.forward(x))), rms_direct(xv, wv, 1e-5), 1e-5f);
}

TEST(RmsNorm, RefusesAWeightOfAnotherLength) {
  const layers::RmsNorm norm(f32_tensor(random_values(5, 1), {5}), 1e-6);
  auto r = norm.forward(f32_tensor(random_values(24, 2), {2, 3, 4}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("shape mismatch in rms-norm"), std::string::npos);
  EXPECT_FALSE(layers::RmsNorm::create(4, 1e-6, builder({})));  // no weight stored
}

TEST(RmsNorm, Gemma3nWithoutScaleReadsNothing) {
  const auto xv = random_values(8, 3);
  const auto norm = unwrap(layers::RmsNorm::create_gemma_3n(4, 1e-6, false, builder({})));
  expect_near(to_f32_values(unwrap(norm.forward(f32_tensor(xv, {2, 4})))),
              rms_direct(xv, {1, 1, 1, 1}, 1e-6), 1e-5f);
}

TEST(GemmaRmsNorm, UsesWeightPlusOneAndExportsTheStoredWeight) {
  const auto xv = random_values(8, 3);
  const auto g = unwrap(layers::GemmaRmsNorm::create(4, 1e-6, builder({{"weight", f32_tensor({0, 0, 0, 0}, {4})}})));
  expect_near(to_f32_values(unwrap(g.forward(f32_tensor(xv, {2, 4})))), rms_direct(xv, {1, 1, 1, 1}, 1e-6), 1e-5f);
  EXPECT_EQ(to_f32_values(g.to_tensors()[0].second), (std::vector<float>{0, 0, 0, 0}));
}

TEST(F32RmsNorm, RoundsToTheInputTypeBeforeTheWeight) {
  const auto xv = corrin_test::round_to(DType::BF16, random_values(8, 4, -2.0f, 2.0f));
  const auto wv = corrin_test::round_to(DType::BF16, random_values(4, 5, 0.5f, 2.0f));
  const Tensor x = unwrap(f32_tensor(xv, {2, 4}).to_dtype(DType::BF16));
  const layers::F32RmsNorm norm(unwrap(f32_tensor(wv, {4}).to_dtype(DType::BF16)), 1e-6);
  const Tensor y = unwrap(norm.forward(x));
  EXPECT_EQ(y.dtype(), DType::BF16);
  const auto plain = rms_direct(xv, {1, 1, 1, 1}, 1e-6);
  const auto got = to_f32_values(y);
  for (std::size_t i = 0; i < 8; ++i) {
    const float normed = tessra_core::bf16::from_f32(plain[i]).to_f32();
    EXPECT_EQ(got[i], tessra_core::bf16::from_f32(normed * wv[i % 4]).to_f32()) << i;
  }
}

TEST(ResidualNorms, AddTheNormalisedBranchThenScale) {
  const auto xv = random_values(8, 1), rv = random_values(8, 2), wv = random_values(4, 3, 0.5f, 1.5f);
  const auto w2 = random_values(4, 4, 0.5f, 1.5f);
  const Tensor x = f32_tensor(xv, {2, 4}), res = f32_tensor(rv, {2, 4}), w = f32_tensor(wv, {4});
  const auto n = rms_direct(xv, wv, 1e-6);
  std::vector<float> sum(8), half(8);
  for (int i = 0; i < 8; ++i) {
    sum[i] = rv[i] + n[i];
    half[i] = 0.5f * sum[i];
  }
  expect_near(to_f32_values(unwrap(layers::rms_norm_forward_residual(x, res, w, std::nullopt, 1e-6))), sum, 1e-5f);
  const Tensor scale = f32_tensor({0.5f}, {1});
  expect_near(to_f32_values(unwrap(layers::rms_norm_forward_residual(x, res, w, scale, 1e-6))), half, 1e-5f);
  const auto [h, m] = unwrap(layers::rms_norm_forward_residual_then_rms_norm(
      x, res, w, std::nullopt, f32_tensor(w2, {4}), 1e-6, 1e-6));
  expect_near(to_f32_values(h), sum, 1e-5f);
  expect_near(to_f32_values(m), rms_direct(to_f32_values(h), w2, 1e-6), 1e-5f);
  EXPECT_FALSE(layers::rms_norm_forward_residual(x, f32_tensor(random_values(4, 9), {1, 4}), w,
                                                 std::nullopt, 1e-6));
}

TEST(ClampForF16, KeepsHalfPrecisionActivationsFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  auto run = [](std::vector<float> v) {
    const Tensor t = unwrap(f32_tensor(v, {v.size()}).to_dtype(DType::F16));
    return to_f32_values(unwrap(layers::clamp_for_f16(t)));
  };
  // The bounds 64504 and 63504 are converted to f16 by the clamp: 64512, 63488.
  const float hi = tessra_core::f16::from_f32(64504.0f).to_f32();
  const float lo = tessra_core::f16::from_f32(63504.0f).to_f32();
  EXPECT_EQ(run({inf, 1.0f, -70000.0f}), (std::vector<float>{hi, 1.0f, -hi}));
  EXPECT_EQ(run({-inf, 2.5f}), (std::vector<float>{-lo, 2.5f}));
  EXPECT_EQ(run({100.0f, -3.0f}), (std::vector<float>{100.0f, -3.0f}));
  // 300 infinities still count as "some" (an 8-bit count would wrap).
  std::vector<float> many(300, inf);
  EXPECT_EQ(run(many)[0], hi);
}

}  // namespace
