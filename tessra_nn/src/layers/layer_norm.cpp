#include "tessra_nn/layer_norm.h"

#include "tessra_core/dtype.h"
#include "tessra_core/shape.h"
#include "tessra_nn/ops.h"

namespace tessra_nn {

using tessra_core::D;
using tessra_core::DType;

Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  if (x.is_contiguous() && subtract_mean_ && bias_) {
    return layer_norm(x, weight_, *bias_, static_cast<float>(eps_));
  }
  const DType x_dtype = x.dtype();
  const DType internal =
      (x_dtype == DType::F16 || x_dtype == DType::BF16) ? DType::F32 : x_dtype;
  const double hidden = static_cast<double>(TRY(x.dim(D::Last)));
  Tensor xs = TRY(x.to_dtype(internal));
  if (subtract_mean_) {
    const Tensor sum = TRY(xs.sum_keepdim(D::Last));
    const Tensor mean = TRY(sum / hidden);
    xs = TRY(xs.broadcast_sub(mean));
  }
  const Tensor sq = TRY(xs.sqr());
  const Tensor sq_sum = TRY(sq.sum_keepdim(D::Last));
  const Tensor var = TRY(sq_sum / hidden);
  const Tensor var_eps = TRY(var + eps_);
  const Tensor denom = TRY(var_eps.sqrt());
  const Tensor normed = TRY(xs.broadcast_div(denom));
  const Tensor back = TRY(normed.to_dtype(x_dtype));
  const Tensor scaled = TRY(back.broadcast_mul(weight_));
  if (bias_) return scaled.broadcast_add(*bias_);
  return scaled;
}

Result<Tensor> RmsNorm::forward(const Tensor& x) const {
  if (x.is_contiguous()) {
    return rms_norm(x, inner_.weight(), static_cast<float>(inner_.eps()));
  }
  return inner_.forward(x);
}

}  // namespace tessra_nn
