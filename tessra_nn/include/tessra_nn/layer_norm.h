// Normalisation layers over the last dimension: LayerNorm (optionally without
// the mean subtraction and the bias) and RmsNorm.
//
// The fused kernels (ops.h) serve contiguous inputs; everything else goes
// step by step through tensor operations, in f32 for F16 and BF16 inputs, and
// returns the input's element type.
#pragma once

#include <optional>
#include <utility>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"

namespace tessra_nn {

using tessra_core::Result;
using tessra_core::Tensor;

// Holds shared handles only. Read-only; forward may run on several threads at
// once. With subtract_mean false and no bias it is an RMS norm.
class LayerNorm final : public tessra_core::Module {
 public:
  LayerNorm(Tensor weight, std::optional<Tensor> bias, bool subtract_mean, double eps)
      : weight_(std::move(weight)),
        bias_(std::move(bias)),
        subtract_mean_(subtract_mean),
        eps_(eps) {}

  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }
  bool subtract_mean() const { return subtract_mean_; }
  double eps() const { return eps_; }

  // The fused layer_norm when x is contiguous, subtract_mean is set and a
  // bias is present (eps narrowed to f32); otherwise step by step.
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
  bool subtract_mean_;
  double eps_;
};

class RmsNorm final : public tessra_core::Module {
 public:
  RmsNorm(Tensor weight, double eps) : inner_(std::move(weight), std::nullopt, false, eps) {}

  const LayerNorm& inner() const { return inner_; }

  // The fused rms_norm when x is contiguous (eps narrowed to f32); otherwise
  // the inner LayerNorm's step-by-step road.
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;

 private:
  LayerNorm inner_;
};

}  // namespace tessra_nn
