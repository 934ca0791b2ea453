#include "layers/norms.h"

#include <cmath>
#include <limits>

#include "tessra_nn/ops.h"

namespace corrin_core::layers {
namespace {

using tessra_core::DType;

Result<Tensor> fused(const Tensor& x, const Tensor& w, double eps) {
  const Tensor c = TRY(x.contiguous());
  return tessra_nn::rms_norm(c, w, static_cast<float>(eps));
}

}  // namespace

Result<RmsNorm> RmsNorm::create(std::size_t size, double eps, const tessra_nn::VarBuilder& vb) {
  Tensor w = TRY(vb.get(tessra_core::Shape{size}, "weight"));
  return RmsNorm(std::move(w), eps);
}

Result<RmsNorm> RmsNorm::create_gemma_3n(std::size_t size, double eps, bool with_scale,
                                         const tessra_nn::VarBuilder& vb) {
  if (with_scale) return create(size, eps, vb);
  Tensor w = TRY(Tensor::ones(tessra_core::Shape{size}, vb.dtype, vb.device()));
  return RmsNorm(std::move(w), eps);
}

Result<Tensor> RmsNorm::forward(const Tensor& x) const { return fused(x, weight_, eps_); }

Result<Tensor> QRmsNorm::forward(const Tensor& x) const { return fused(x, weight_, eps_); }

Result<GemmaRmsNorm> GemmaRmsNorm::create(std::size_t size, double eps,
                                          const tessra_nn::VarBuilder& vb) {
  Tensor w = TRY(vb.get(tessra_core::Shape{size}, "weight"));
  return from_weight(std::move(w), eps);
}

Result<GemmaRmsNorm> GemmaRmsNorm::from_weight(Tensor weight, double eps) {
  Tensor w1 = TRY(weight + 1.0);
  return GemmaRmsNorm(std::move(weight), std::move(w1), eps);
}

Result<Tensor> GemmaRmsNorm::forward(const Tensor& x) const {
  return fused(x, weight_plus_one_, eps_);
}

Result<F32RmsNorm> F32RmsNorm::create(std::size_t size, double eps,
                                      const tessra_nn::VarBuilder& vb) {
  Tensor w = TRY(vb.get(tessra_core::Shape{size}, "weight"));
  return F32RmsNorm(std::move(w), eps);
}

Result<Tensor> F32RmsNorm::forward(const Tensor& x) const {
  const DType dt = x.dtype();
  const Tensor xf = TRY(x.to_dtype(DType::F32));
  const Tensor ms = TRY(TRY(xf.powf(2.0)).mean_keepdim(tessra_core::D::Last));
  const Tensor inv = TRY(TRY(TRY(ms + eps_).recip()).sqrt());
  const Tensor normed = TRY(TRY(xf.broadcast_mul(inv)).to_dtype(dt));
  return normed.broadcast_mul(weight_);
}

Result<Tensor> rms_norm_forward_residual(const Tensor& x, const Tensor& residual,
                                         const Tensor& weight, const std::optional<Tensor>& scale,
                                         double eps) {
  const Tensor n = TRY(fused(x, weight, eps));
  const Tensor h = TRY(residual.add(n));
  if (scale) return h.broadcast_mul(*scale);
  return h;
}

Result<std::pair<Tensor, Tensor>> rms_norm_forward_residual_then_rms_norm(
    const Tensor& x, const Tensor& residual, const Tensor& first_weight,
    const std::optional<Tensor>& scale, const Tensor& second_weight, double first_eps,
    double second_eps) {
  Tensor h = TRY(rms_norm_forward_residual(x, residual, first_weight, scale, first_eps));
  Tensor m = TRY(fused(h, second_weight, second_eps));
  return std::pair<Tensor, Tensor>(std::move(h), std::move(m));
}

Result<Tensor> clamp_for_f16(const Tensor& x) {
  float bound = 0.0f;
  switch (x.dtype()) {
    case DType::F16: bound = 65504.0f - 1000.0f; break;
    case DType::BF16: bound = 3.3895314e38f - 1000.0f; break;
    case DType::F32: bound = std::numeric_limits<float>::max() - 1000.0f; break;
    case DType::F64: bound = std::numeric_limits<float>::infinity(); break;  // beyond f32
    case DType::I16: bound = float(std::numeric_limits<int16_t>::max()) - 1000.0f; break;
    case DType::I32: bound = float(std::numeric_limits<int32_t>::max() - 1000); break;
    case DType::U32: bound = float(std::numeric_limits<uint32_t>::max() - 1000u); break;
    case DType::I64: bound = float(std::numeric_limits<int64_t>::max() - 1000); break;
    // The two types whose largest value is below 1000 keep their own range
    // (a negative bound would turn the clamp upside down).
    case DType::U8: bound = 255.0f; break;
    case DType::F8E4M3: bound = 448.0f; break;
    default:
      return tl::unexpected(tessra_core::Error::msg(
          "dtype " + std::string(tessra_core::to_string(x.dtype())) +
          " is not supported with clamp_for_f16"));
  }
  if (x.dtype() != DType::U8 && x.dtype() != DType::F8E4M3) {
    const Tensor inf = TRY(TRY(Tensor::full(std::numeric_limits<float>::infinity(),
                                            tessra_core::Shape{}, x.device()))
                               .to_dtype(x.dtype()));
    const Tensor is_inf = TRY(x.broadcast_eq(inf));
    // Counted in 32 bits: an 8-bit count wraps to 0 at 256 infinities.
    const Tensor total = TRY(TRY(is_inf.to_dtype(DType::U32)).sum_all());
    const uint32_t n = TRY(total.to_scalar<uint32_t>());
    if (n == 0) bound -= 1000.0f;
  }
  return x.clamp(-bound, bound);
}

}  // namespace corrin_core::layers
