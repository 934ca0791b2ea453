// Neural-network operations: softmax, normalisation, activations, dropout and
// fused attention, and the fused CPU row kernels behind the hot ones.
//
// The kernel records (namespace tessra_nn::ops) are custom operations of the
// tensor library. SoftmaxLastDim, RmsNorm and LayerNorm process every row of
// the input's last dimension in one function and spread the rows over the
// process-wide work-stealing pool (RmsNorm only above 32 rows); Sigmoid is
// elementwise on the calling thread; Sdpa only exists for graphics devices and
// fails everywhere here. The records hold no mutable state and may be applied
// from any thread at once. Their nested namespace keeps them apart from the
// layers of the same names (tessra_nn::LayerNorm, tessra_nn::RmsNorm).
//
// The free functions validate shapes and apply a record, or compose tensor
// operations; none modifies its inputs. softmax_last_dim, rms_norm,
// layer_norm and sdpa record no gradient; softmax, log_softmax, sigmoid and the
// compositions do when their inputs track gradients.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "tessra_core/module.h"
#include "tessra_core/custom_op.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"

namespace tessra_nn {

using tessra_core::CpuStorage;
using tessra_core::D;
using tessra_core::Dim;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Layout;
using tessra_core::Result;
using tessra_core::Shape;
using tessra_core::Tensor;

namespace ops {

// Softmax along the last dimension of a contiguous BF16, F16, F32 or F64
// input. No epsilon: a row of all -inf, or one holding +inf or NaN, gives NaN
// throughout that row.
class SoftmaxLastDim final : public tessra_core::CustomOp1 {
 public:
  std::string name() const override { return "softmax-last-dim"; }
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s,
                                                             const Layout& l) const override;
  // Always BackwardNotSupported.
  [[nodiscard]] Result<std::optional<Tensor>> bwd(const Tensor& arg, const Tensor& res,
                                                  const Tensor& grad_res) const;
};

// x / sqrt(mean(x^2) + eps) * weight per row; input BF16, F16 or F32, the
// weight of the same type, both contiguous. Statistics in f32.
class RmsNorm final : public tessra_core::CustomOp2 {
 public:
  explicit RmsNorm(float eps) : eps_(eps) {}
  float eps() const { return eps_; }

  std::string name() const override { return "rms-norm"; }
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s1,
                                                             const Layout& l1,
                                                             const CpuStorage& s2,
                                                             const Layout& l2) const override;
  // Always BackwardNotSupported.
  [[nodiscard]] Result<std::pair<std::optional<Tensor>, std::optional<Tensor>>> bwd(
      const Tensor& arg1, const Tensor& arg2, const Tensor& res, const Tensor& grad_res) const;

 private:
  float eps_;
};

// (x - mean) / sqrt(var + eps) * weight + bias per row; input BF16, F16 or
// F32, weight and bias of the same type, all contiguous. Statistics in f32,
// in one pass; the variance E[x^2] - E[x]^2 is clamped at 0 so that rounding
// cannot make a constant row NaN.
class LayerNorm final : public tessra_core::CustomOp3 {
 public:
  explicit LayerNorm(float eps) : eps_(eps) {}
  float eps() const { return eps_; }

  std::string name() const override { return "layer-norm"; }
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(
      const CpuStorage& s1, const Layout& l1, const CpuStorage& s2, const Layout& l2,
      const CpuStorage& s3, const Layout& l3) const override;
  // Always BackwardNotSupported.
  [[nodiscard]] Result<std::tuple<std::optional<Tensor>, std::optional<Tensor>,
                                  std::optional<Tensor>>>
  bwd(const Tensor& arg1, const Tensor& arg2, const Tensor& arg3, const Tensor& res,
      const Tensor& grad_res) const;

 private:
  float eps_;
};

// 1 / (1 + exp(-x)) elementwise over BF16, F16, F32 or F64, any layout; the
// result is contiguous with the input's shape.
class Sigmoid final : public tessra_core::CustomOp1 {
 public:
  std::string name() const override { return "sigmoid"; }
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s,
                                                             const Layout& l) const override;
  // The input's gradient: grad_res * (1 - res) * res, built from tensor
  // operations so that it is itself recorded. Always returns a gradient.
  [[nodiscard]] Result<std::optional<Tensor>> bwd(const Tensor& arg, const Tensor& res,
                                                  const Tensor& grad_res) const;
};

// Fused scaled dot-product attention of graphics devices. Holds its own handle
// on the mask. Every forward here fails.
class Sdpa final : public tessra_core::CustomOp3 {
 public:
  Sdpa(std::optional<Tensor> mask, float scale, float softcapping, bool do_causal)
      : mask_(std::move(mask)), scale_(scale), softcapping_(softcapping), do_causal_(do_causal) {}
  const std::optional<Tensor>& mask() const { return mask_; }
  float scale() const { return scale_; }
  float softcapping() const { return softcapping_; }
  bool do_causal() const { return do_causal_; }

  std::string name() const override { return "metal-sdpa"; }
  // Always Message "SDPA has no cpu impl".
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(
      const CpuStorage& s1, const Layout& l1, const CpuStorage& s2, const Layout& l2,
      const CpuStorage& s3, const Layout& l3) const override;
  // Always BackwardNotSupported.
  [[nodiscard]] Result<std::tuple<std::optional<Tensor>, std::optional<Tensor>,
                                  std::optional<Tensor>>>
  bwd(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& res,
      const Tensor& grad_res) const;

 private:
  std::optional<Tensor> mask_;
  float scale_;
  float softcapping_;
  bool do_causal_;
};

}  // namespace ops

// Softmax along dim (resolved with op "softmax"): exp(x - max) / sum.
[[nodiscard]] Result<Tensor> softmax(const Tensor& xs, Dim dim);
// log of the softmax along dim (op "log-softmax"): (x - max) - log(sum(exp)).
[[nodiscard]] Result<Tensor> log_softmax(const Tensor& xs, Dim dim);
// Softmax along the last dimension by the fused kernel; no check of its own.
[[nodiscard]] Result<Tensor> softmax_last_dim(const Tensor& xs);
// RMS norm of the last dimension scaled by alpha (rank 1, length of that
// dimension; else "shape mismatch in rms-norm {x shape} {alpha shape}").
[[nodiscard]] Result<Tensor> rms_norm(const Tensor& xs, const Tensor& alpha, float eps);
// Layer norm of the last dimension, scaled by alpha and shifted by beta (both
// rank 1 of that length; else "shape mismatch in layer-norm src: .. alpha: ..
// beta: ..").
[[nodiscard]] Result<Tensor> layer_norm(const Tensor& xs, const Tensor& alpha, const Tensor& beta,
                                        float eps);
// Logistic function, recorded for the backward pass.
[[nodiscard]] Result<Tensor> sigmoid(const Tensor& xs);
// x / (1 + exp(-x)).
[[nodiscard]] Result<Tensor> silu(const Tensor& xs);
// silu(first half of the last dimension) * second half; an odd size fails in
// the product, a size below 2 with a Message.
[[nodiscard]] Result<Tensor> swiglu(const Tensor& xs);
// Zeroes each element whose uniform draw is below drop_p and scales the others
// by 1 / (1 - drop_p). drop_p must lie in [0, 1).
[[nodiscard]] Result<Tensor> dropout(const Tensor& xs, float drop_p);
// max(x, 0) + negative_slope * min(x, 0).
[[nodiscard]] Result<Tensor> leaky_relu(const Tensor& xs, double negative_slope);
// clamp((x + 3) / 6, 0, 1).
[[nodiscard]] Result<Tensor> hard_sigmoid(const Tensor& xs);
// x * tanh(ln(1 + exp(x))).
[[nodiscard]] Result<Tensor> mish(const Tensor& xs);
// Fused attention; fails on the CPU with "SDPA has no cpu impl".
[[nodiscard]] Result<Tensor> sdpa(const Tensor& q, const Tensor& k, const Tensor& v,
                                  const std::optional<Tensor>& mask, bool do_causal, float scale,
                                  float softcapping);

// Dropout as a layer: active only when the training flag is set; otherwise the
// input handle itself is returned.
class Dropout final : public tessra_core::ModuleT {
 public:
  explicit Dropout(float drop_p) : drop_p_(drop_p) {}
  float drop_p() const { return drop_p_; }
  [[nodiscard]] Result<Tensor> forward_t(const Tensor& xs, bool train) const override;

 private:
  float drop_p_;
};

}  // namespace tessra_nn
