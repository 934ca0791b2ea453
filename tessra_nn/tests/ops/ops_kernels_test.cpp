// The fused row kernels (softmax over the last dimension, RMS norm, layer
// norm) against the same computation composed from plain tensor operations,
// their edge rows (length 1, masked -inf entries, NaN, empty inputs), the pool
// threshold of RMS norm, the elementwise sigmoid, and the kernels' refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nn_test_util.h"
#include "tessra_core/placeholder_backend.h"
#include "tessra_nn/ops.h"

namespace tessra_nn {
namespace {

using namespace tessra_nn::testing;
using tessra_core::bf16;
using tessra_core::D;
using tessra_core::f16;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- references composed from plain tensor operations (f64 inside) ----

Tensor rms_reference(const Tensor& x, const Tensor& w, double eps) {
  const Tensor x64 = ok(x.to_dtype(DType::F64));
  const Tensor w64 = ok(w.to_dtype(DType::F64));
  const Tensor ms = ok(ok(x64.sqr()).mean_keepdim(D::Last));
  const Tensor denom = ok(ok(ms + eps).sqrt());
  return ok(ok(x64.broadcast_div(denom)).broadcast_mul(w64));
}

Tensor layer_norm_reference(const Tensor& x, const Tensor& w, const Tensor& b, double eps) {
  const Tensor x64 = ok(x.to_dtype(DType::F64));
  const Tensor mean = ok(x64.mean_keepdim(D::Last));
  const Tensor centred = ok(x64.broadcast_sub(mean));
  const Tensor var = ok(ok(centred.sqr()).mean_keepdim(D::Last));
  const Tensor denom = ok(ok(var + eps).sqrt());
  const Tensor normed = ok(centred.broadcast_div(denom));
  const Tensor scaled = ok(normed.broadcast_mul(ok(w.to_dtype(DType::F64))));
  return ok(scaled.broadcast_add(ok(b.to_dtype(DType::F64))));
}

struct KernelCase {
  std::vector<std::size_t> dims;
  DType dtype;
  double atol;  // absolute tolerance against the f64 composition
};

std::string case_name(const KernelCase& c) {
  std::string s = std::string(tessra_core::to_string(c.dtype));
  for (std::size_t d : c.dims) s += "_" + std::to_string(d);
  return s;
}

// Input values in [-3, 3) in the case's element type.
Tensor random_input(const std::vector<std::size_t>& dims, DType dtype, uint32_t seed) {
  const Shape shape(dims);
  const Tensor t = tensor(pseudo_random(shape.elem_count(), -3.0f, 3.0f, seed), shape);
  return ok(t.to_dtype(dtype));
}

// The element types and shapes every row kernel is checked on: rows of length
// 1, a single long row, fewer and more rows than the RMS pool threshold.
const std::vector<KernelCase> kRowCases = {
    {{1, 1}, DType::F32, 1e-6},       {{7, 1}, DType::F32, 1e-6},
    {{4, 7}, DType::F32, 1e-6},       {{2, 3, 33}, DType::F32, 1e-6},
    {{40, 64}, DType::F32, 1e-6},     {{1, 4099}, DType::F32, 1e-6},
    {{4, 7}, DType::BF16, 2e-2},      {{40, 64}, DType::BF16, 2e-2},
    {{4, 7}, DType::F16, 4e-3},       {{40, 64}, DType::F16, 4e-3},
};

// ---- softmax ----

TEST(SoftmaxLastDimKernel, MatchesComposition) {
  std::vector<KernelCase> cases = kRowCases;
  cases.push_back({{1, 1}, DType::F64, 1e-15});
  cases.push_back({{5, 300}, DType::F64, 1e-15});
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(case_name(c));
    const Tensor x = random_input(c.dims, c.dtype, 7);
    const Tensor fused = ok(softmax_last_dim(x));
    EXPECT_EQ(fused.dtype(), c.dtype);
    EXPECT_EQ(fused.dims(), c.dims);
    const Tensor reference = ok(softmax(ok(x.to_dtype(DType::F64)), D::Last));
    // Softmax values lie in [0, 1]: the tolerance is absolute.
    expect_close(values(fused), values(reference), c.atol);
  }
}

TEST(SoftmaxLastDimKernel, RowsSumToOne) {
  for (DType dtype : {DType::F32, DType::F64}) {
    const Tensor x = random_input({6, 1000}, dtype, 3);
    const Tensor sums = ok(ok(softmax_last_dim(x)).sum(D::Last));
    for (double s : values(sums)) EXPECT_NEAR(s, 1.0, 1e-5);
  }
}

TEST(SoftmaxLastDimKernel, MaskedEntriesGetZeroAndFullyMaskedRowsNaN) {
  const Tensor x = tensor<float>({0.5f, -kInf, 1.5f, -kInf,   // partly masked
                                  -kInf, -kInf, -kInf, -kInf,  // fully masked
                                  1.0f, kInf, 2.0f, 3.0f,      // holds +inf
                                  1.0f, 2.0f, 3.0f, 4.0f},     // plain
                                 Shape{4, 4});
  const std::vector<double> y = values(ok(softmax_last_dim(x)));
  const double e = std::exp(1.0);
  EXPECT_NEAR(y[0], 1.0 / (1.0 + e), 1e-7);
  EXPECT_EQ(y[1], 0.0);
  EXPECT_NEAR(y[2], e / (1.0 + e), 1e-7);
  EXPECT_EQ(y[3], 0.0);
  for (int j = 4; j < 12; ++j) EXPECT_TRUE(std::isnan(y[j])) << j;
  const std::vector<double> plain = values(ok(softmax(ok(x.narrow(0, 3, 1)), D::Last)));
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(y[12 + j], plain[j], 1e-7);
  // The masked row agrees with the composition, which masks the same way.
  const std::vector<double> composed = values(ok(softmax(ok(x.narrow(0, 0, 1)), D::Last)));
  expect_close({y[0], y[1], y[2], y[3]}, composed, 1e-7);
}

TEST(SoftmaxLastDimKernel, NaNNeverBecomesTheMaximumButPoisonsTheRow) {
  const Tensor x = tensor<float>({kNaN, 1.0f, 2.0f, 1.0f, kNaN, 2.0f}, Shape{2, 3});
  for (double v : values(ok(softmax_last_dim(x)))) EXPECT_TRUE(std::isnan(v));
}

TEST(SoftmaxLastDimKernel, EqualValuesAndTheNarrowRunningSum) {
  struct Case {
    DType dtype;
    std::size_t n;
    double expected;
  };
  // F32/F64 give 1/n. The BF16 running sum stops growing at 256 and the F16
  // one at 2048, so those rows divide by that instead of n.
  const std::vector<Case> cases = {{DType::F32, 10, 0.1},
                                   {DType::F64, 10, 0.1},
                                   {DType::BF16, 1024, 1.0 / 256},
                                   {DType::F16, 4096, 1.0 / 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tessra_core::to_string(c.dtype)));
    const Tensor x = ok(tensor(std::vector<float>(c.n, 0.25f), Shape{1, c.n}).to_dtype(c.dtype));
    for (double v : values(ok(softmax_last_dim(x)))) {
      EXPECT_NEAR(v, c.expected, c.expected * 1e-6);
    }
  }
}

// ---- RMS norm ----

TEST(RmsNormKernel, MatchesComposition) {
  for (const KernelCase& c : kRowCases) {
    SCOPED_TRACE(case_name(c));
    const Tensor x = random_input(c.dims, c.dtype, 11);
    const std::size_t n = c.dims.back();
    const Tensor w = ok(tensor(pseudo_random(n, 0.5f, 1.5f, 5), Shape{n}).to_dtype(c.dtype));
    const Tensor fused = ok(rms_norm(x, w, 1e-5f));
    EXPECT_EQ(fused.dtype(), c.dtype);
    EXPECT_EQ(fused.dims(), c.dims);
    // Normalised values reach a few units: relative plus absolute tolerance.
    expect_close(values(fused), values(rms_reference(x, w, 1e-5)), c.atol, c.atol);
  }
}

TEST(RmsNormKernel, ZeroRowGivesZeros) {
  const Tensor x = tensor(std::vector<float>(8, 0.0f), Shape{1, 8});
  const Tensor w = tensor(std::vector<float>(8, 2.0f), Shape{8});
  for (double v : values(ok(rms_norm(x, w, 1e-6f)))) EXPECT_EQ(v, 0.0);
}

TEST(RmsNormKernel, PoolRoadAndCallingThreadRoadAgreeBitForBit) {
  // 32 rows run on the calling thread, 33 on the pool.
  const std::size_t n = 96;
  const Tensor x33 = tensor(pseudo_random(33 * n, -2.0f, 2.0f, 21), Shape{33, n});
  const Tensor x32 = ok(x33.narrow(0, 0, 32));
  const Tensor w = tensor(pseudo_random(n, 0.5f, 1.5f, 22), Shape{n});
  const std::vector<double> pooled = values(ok(rms_norm(x33, w, 1e-5f)));
  const std::vector<double> inline_rows = values(ok(rms_norm(x32, w, 1e-5f)));
  ASSERT_EQ(inline_rows.size(), 32 * n);
  for (std::size_t i = 0; i < inline_rows.size(); ++i) ASSERT_EQ(pooled[i], inline_rows[i]) << i;
}

// ---- layer norm ----

TEST(LayerNormKernel, MatchesComposition) {
  for (const KernelCase& c : kRowCases) {
    if (c.dims.back() == 1) continue;  // covered by LengthOneAndZeroRowsGiveTheBias
    SCOPED_TRACE(case_name(c));
    const Tensor x = random_input(c.dims, c.dtype, 13);
    const std::size_t n = c.dims.back();
    const Tensor w = ok(tensor(pseudo_random(n, 0.5f, 1.5f, 6), Shape{n}).to_dtype(c.dtype));
    const Tensor b = ok(tensor(pseudo_random(n, -1.0f, 1.0f, 8), Shape{n}).to_dtype(c.dtype));
    const Tensor fused = ok(layer_norm(x, w, b, 1e-5f));
    EXPECT_EQ(fused.dtype(), c.dtype);
    // The kernel takes the variance as E[x^2] - E[x]^2 in f32: allow for its
    // cancellation on top of the element type's rounding.
    const double tol = std::max(c.atol, 1e-5);
    expect_close(values(fused), values(layer_norm_reference(x, w, b, 1e-5)), tol, tol);
  }
}

TEST(LayerNormKernel, ConstantRowsGiveTheBiasNotNaN) {
  // For these constant rows the one-pass variance E[x^2] - E[x]^2 rounds
  // below -eps in f32; the variance is clamped at zero.
  const std::size_t n = 7;
  const Tensor w = tensor(std::vector<float>(n, 1.5f), Shape{n});
  const Tensor b = tensor(pseudo_random(n, -1.0f, 1.0f, 9), Shape{n});
  for (float c : {8.4f, 9.51f, 11.73f, -13.58f}) {
    SCOPED_TRACE(c);
    const Tensor x = tensor(std::vector<float>(n, c), Shape{1, n});
    // The f32 mean sits an ulp or so off c, and 1 / sqrt(eps) ~ 316 scales
    // that difference: close to the bias, and above all finite.
    expect_close(values(ok(layer_norm(x, w, b, 1e-5f))), values(b), 5e-3);
  }
  // NaN inputs still give NaN.
  const Tensor nan_row = tensor(std::vector<float>(n, kNaN), Shape{1, n});
  for (double v : values(ok(layer_norm(nan_row, w, b, 1e-5f)))) EXPECT_TRUE(std::isnan(v));
}

TEST(LayerNormKernel, LengthOneAndZeroRowsGiveTheBias) {
  const Tensor ones = tensor<float>({1.0f, 1.0f, 1.0f}, Shape{3});
  const Tensor bias = tensor<float>({0.5f, -1.0f, 2.0f}, Shape{3});
  const Tensor zero_row = tensor(std::vector<float>(3, 0.0f), Shape{1, 3});
  EXPECT_EQ(values(ok(layer_norm(zero_row, ones, bias, 1e-5f))),
            (std::vector<double>{0.5, -1.0, 2.0}));

  const Tensor x = tensor<float>({3.0f, -7.0f, 0.25f}, Shape{3, 1});
  const Tensor w1 = tensor<float>({2.0f}, Shape{1});
  const Tensor b1 = tensor<float>({0.75f}, Shape{1});
  EXPECT_EQ(values(ok(layer_norm(x, w1, b1, 1e-5f))), (std::vector<double>{0.75, 0.75, 0.75}));
}

// ---- shared frame of the row kernels ----

TEST(RowKernels, EmptyInputsGiveEmptyOutputsOfTheSameShape) {
  const Tensor x = tensor(std::vector<float>{}, Shape{0, 8});
  const Tensor w = tensor(std::vector<float>(8, 1.0f), Shape{8});
  EXPECT_EQ(ok(softmax_last_dim(x)).dims(), (std::vector<std::size_t>{0, 8}));
  EXPECT_EQ(ok(rms_norm(x, w, 1e-5f)).dims(), (std::vector<std::size_t>{0, 8}));
  EXPECT_EQ(ok(layer_norm(x, w, w, 1e-5f)).dims(), (std::vector<std::size_t>{0, 8}));
  // An empty last dimension, too.
  const Tensor y = tensor(std::vector<float>{}, Shape{3, 0});
  EXPECT_EQ(ok(softmax_last_dim(y)).dims(), (std::vector<std::size_t>{3, 0}));
}

TEST(RowKernels, RankZeroInputIsRefusedNotFatal) {
  const Tensor s = tensor<float>({2.0f}, Shape());
  auto r = softmax_last_dim(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).message(), "softmax-last-dim needs an input with at least one dimension");
}

TEST(RowKernels, NonContiguousOperandsAreRefused) {
  const Tensor x = ok(tensor(pseudo_random(24, -1.0f, 1.0f), Shape{4, 6}).t());  // (6, 4)
  const Tensor w4 = tensor(std::vector<float>(4, 1.0f), Shape{4});
  // A strided weight: column 0 of a (4, 2) tensor.
  const Tensor strided_w = ok(tensor(std::vector<float>(8, 1.0f), Shape{4, 2}).get_on_dim(1, 0));
  ASSERT_FALSE(strided_w.is_contiguous());
  const Tensor xc = ok(x.contiguous());

  struct Case {
    const char* what;
    tessra_core::Result<Tensor> result;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"softmax input", softmax_last_dim(x), "input has to be contiguous"},
      {"rms input", rms_norm(x, w4, 1e-5f), "input has to be contiguous"},
      {"rms weight", rms_norm(xc, strided_w, 1e-5f), "alpha has to be contiguous"},
      {"layer-norm input", layer_norm(x, w4, w4, 1e-5f), "input has to be contiguous"},
      {"layer-norm weight", layer_norm(xc, strided_w, w4, 1e-5f), "alpha has to be contiguous"},
      {"layer-norm bias", layer_norm(xc, w4, strided_w, 1e-5f), "beta has to be contiguous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(err(c.result).message(), c.message);
  }
}

TEST(RowKernels, UnsupportedElementTypesAreRefusedFirst) {
  // Also non-contiguous: the element-type check comes before contiguity.
  const Tensor u8 = ok(tensor<uint8_t>({1, 2, 3, 4}, Shape{2, 2}).t());
  const Tensor f64 = tensor<double>({1.0, 2.0}, Shape{1, 2});
  const Tensor f64w = tensor<double>({1.0, 2.0}, Shape{2});
  const Tensor f32 = tensor<float>({1.0f, 2.0f}, Shape{1, 2});
  const Tensor f16w = ok(tensor<float>({1.0f, 1.0f}, Shape{2}).to_dtype(DType::F16));

  struct Case {
    const char* what;
    tessra_core::Result<Tensor> result;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The whole storage is shown, whatever the view.
      {"softmax u8", softmax_last_dim(u8), "unsupported dtype for softmax U8([1, 2, 3, 4])"},
      {"rms f64", rms_norm(f64, f64w, 1e-5f), "unsupported dtype for rmsnorm F64"},
      {"rms mixed", rms_norm(f32, f16w, 1e-5f), "unsupported dtype for rmsnorm F32"},
      {"layer-norm f64", layer_norm(f64, f64w, f64w, 1e-5f), "unsupported dtype for layernorm F64"},
      {"layer-norm mixed", layer_norm(f32, ok(f32.reshape(Shape{2})), f16w, 1e-5f),
       "unsupported dtype for layernorm F32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(err(c.result).message(), c.message);
  }
}

// ---- sigmoid ----

TEST(SigmoidKernel, ValuesAndExtremes) {
  const Tensor x = tensor<float>({0.0f, 1.0f, -1.0f, -200.0f, 200.0f, kNaN}, Shape{6});
  const std::vector<double> y = values(ok(sigmoid(x)));
  EXPECT_EQ(y[0], 0.5);
  EXPECT_NEAR(y[1], 1.0 / (1.0 + std::exp(-1.0)), 1e-7);
  EXPECT_NEAR(y[2], 1.0 / (1.0 + std::exp(1.0)), 1e-7);
  EXPECT_EQ(y[3], 0.0);  // exp overflows to infinity
  EXPECT_EQ(y[4], 1.0);
  EXPECT_TRUE(std::isnan(y[5]));
}

TEST(SigmoidKernel, NarrowAndWideTypesAgreeWithinRounding) {
  const Tensor x = tensor(pseudo_random(64, -6.0f, 6.0f, 4), Shape{8, 8});
  const std::vector<double> exact = values(ok(sigmoid(ok(x.to_dtype(DType::F64)))));
  const std::vector<std::pair<DType, double>> cases = {
      {DType::F32, 1e-7}, {DType::F16, 2e-3}, {DType::BF16, 1e-2}};
  for (const auto& [dtype, tol] : cases) {
    SCOPED_TRACE(std::string(tessra_core::to_string(dtype)));
    const Tensor y = ok(sigmoid(ok(x.to_dtype(dtype))));
    EXPECT_EQ(y.dtype(), dtype);
    expect_close(values(y), exact, tol);
  }
}

TEST(SigmoidKernel, StridedViewGivesContiguousResultOfTheViewsShape) {
  const Tensor base = tensor<float>({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, Shape{2, 3});
  const Tensor view = ok(base.t());  // (3, 2)
  const Tensor y = ok(sigmoid(view));
  EXPECT_TRUE(y.is_contiguous());
  EXPECT_EQ(y.dims(), (std::vector<std::size_t>{3, 2}));
  expect_close(values(y), values(ok(sigmoid(ok(view.contiguous())))), 0.0);
}

TEST(SigmoidKernel, IntegerInputIsRefused) {
  auto r = sigmoid(tensor<uint32_t>({1, 2}, Shape{2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).message(), "unsupported dtype U32 for op sigmoid");
}

// ---- names, graphics paths and backward entries ----

TEST(KernelRecords, NamesGraphicsPathsAndBackward) {
  const ops::SoftmaxLastDim softmax_op;
  const ops::RmsNorm rms_op(1e-5f);
  const ops::LayerNorm ln_op(1e-5f);
  const ops::Sigmoid sigmoid_op;
  const ops::Sdpa sdpa_op(std::nullopt, 1.0f, 1.0f, false);
  EXPECT_EQ(softmax_op.name(), "softmax-last-dim");
  EXPECT_EQ(rms_op.name(), "rms-norm");
  EXPECT_EQ(ln_op.name(), "layer-norm");
  EXPECT_EQ(sigmoid_op.name(), "sigmoid");
  EXPECT_EQ(sdpa_op.name(), "metal-sdpa");

  const tessra_core::CudaStorage cs{};
  const tessra_core::MetalStorage ms{};
  const tessra_core::Layout l = tessra_core::Layout::contiguous(Shape{2});
  EXPECT_EQ(err(rms_op.cuda_fwd(cs, l, cs, l)).message(), "no cuda implementation for rms-norm");
  EXPECT_EQ(err(softmax_op.metal_fwd(ms, l)).message(),
            "Metal error no metal implementation for softmax-last-dim");
  EXPECT_EQ(err(ln_op.metal_fwd(ms, l, ms, l, ms, l)).kind(), tessra_core::ErrorKind::MetalBackend);
  EXPECT_EQ(err(sdpa_op.cuda_fwd(cs, l, cs, l, cs, l)).message(),
            "no cuda implementation for metal-sdpa");

  const Tensor t = tensor<float>({1.0f, 2.0f}, Shape{2});
  EXPECT_EQ(err(softmax_op.bwd(t, t, t)).message(), "backward is not supported for softmax-last-dim");
  EXPECT_EQ(err(rms_op.bwd(t, t, t, t)).message(), "backward is not supported for rms-norm");
  EXPECT_EQ(err(ln_op.bwd(t, t, t, t, t)).message(), "backward is not supported for layer-norm");
  EXPECT_EQ(err(sdpa_op.bwd(t, t, t, t, t)).message(), "backward is not supported for metal-sdpa");
}

TEST(KernelRecords, SigmoidBackwardIsGradTimesYTimesOneMinusY) {
  const Tensor x = tensor<float>({-1.0f, 0.0f, 2.0f}, Shape{3});
  const Tensor y = ok(sigmoid(x));
  const Tensor g = tensor<float>({1.0f, 2.0f, -3.0f}, Shape{3});
  const auto grad = ok(ops::Sigmoid().bwd(x, y, g));
  ASSERT_TRUE(grad.has_value());
  const std::vector<double> yv = values(y);
  const std::vector<double> gv = values(g);
  std::vector<double> expected(3);
  for (int i = 0; i < 3; ++i) expected[i] = gv[i] * (1.0 - yv[i]) * yv[i];
  expect_close(values(*grad), expected, 1e-7);
}

}  // namespace
}  // namespace tessra_nn
