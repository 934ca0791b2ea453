// RMS normalisation layers, the residual helpers built on them, and the
// half-precision clamp.
//
// RmsNorm, QRmsNorm and GemmaRmsNorm run the tensor library's fused rms_norm
// (x and weight in one element type); F32RmsNorm normalises in f32 and
// multiplies by its weight in the activation's type. No layer has a default
// epsilon. All records are immutable once built and safe to share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"
#include "tessra_nn/var_builder.h"

namespace corrin_core::layers {

using tessra_core::Result;
using tessra_core::Tensor;

class RmsNorm final : public tessra_core::Module {
 public:
  // Reads "weight" of shape (size) in the builder's element type and device.
  [[nodiscard]] static Result<RmsNorm> create(std::size_t size, double eps,
                                              const tessra_nn::VarBuilder& vb);
  // with_scale false reads nothing: the weight is ones of the builder's type.
  [[nodiscard]] static Result<RmsNorm> create_gemma_3n(std::size_t size, double eps,
                                                       bool with_scale,
                                                       const tessra_nn::VarBuilder& vb);
  RmsNorm(Tensor weight, double eps) : weight_(std::move(weight)), eps_(eps) {}

  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;
  const Tensor& weight() const { return weight_; }
  double eps() const { return eps_; }
  // The residual-tensor export: ("weight", weight).
  std::vector<std::pair<std::string, Tensor>> to_tensors() const { return {{"weight", weight_}}; }

 private:
  Tensor weight_;
  double eps_;
};

// The norm of the GGUF models: an F32 weight dequantized once at load.
class QRmsNorm {
 public:
  // `weight` is the dequantized GGUF norm tensor; eps is widened to f64.
  QRmsNorm(Tensor weight, float eps) : weight_(std::move(weight)), eps_(eps) {}
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const;
  const Tensor& weight() const { return weight_; }
  double eps() const { return eps_; }

 private:
  Tensor weight_;
  double eps_;
};

// The checkpoint stores scale - 1; the forward uses weight + 1, computed once.
class GemmaRmsNorm final : public tessra_core::Module {
 public:
  [[nodiscard]] static Result<GemmaRmsNorm> create(std::size_t size, double eps,
                                                   const tessra_nn::VarBuilder& vb);
  [[nodiscard]] static Result<GemmaRmsNorm> from_weight(Tensor weight, double eps);
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;
  const Tensor& weight_plus_one() const { return weight_plus_one_; }
  // Exports the stored (unshifted) weight.
  std::vector<std::pair<std::string, Tensor>> to_tensors() const { return {{"weight", weight_}}; }

 private:
  GemmaRmsNorm(Tensor w, Tensor w1, double eps)
      : weight_(std::move(w)), weight_plus_one_(std::move(w1)), eps_(eps) {}
  Tensor weight_;
  Tensor weight_plus_one_;
  double eps_;
};

class F32RmsNorm final : public tessra_core::Module {
 public:
  [[nodiscard]] static Result<F32RmsNorm> create(std::size_t size, double eps,
                                                 const tessra_nn::VarBuilder& vb);
  F32RmsNorm(Tensor weight, double eps) : weight_(std::move(weight)), eps_(eps) {}
  // x / sqrt(mean(x^2) + eps) in f32, back to x's type, then times the weight.
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;
  std::vector<std::pair<std::string, Tensor>> to_tensors() const { return {{"weight", weight_}}; }

 private:
  Tensor weight_;
  double eps_;
};

// residual + rms_norm(x, weight, eps), times scale (broadcast) when given.
[[nodiscard]] Result<Tensor> rms_norm_forward_residual(const Tensor& x, const Tensor& residual,
                                                       const Tensor& weight,
                                                       const std::optional<Tensor>& scale,
                                                       double eps);
// (h, rms_norm(h, second weight, second eps)) with h the residual form above.
[[nodiscard]] Result<std::pair<Tensor, Tensor>> rms_norm_forward_residual_then_rms_norm(
    const Tensor& x, const Tensor& residual, const Tensor& first_weight,
    const std::optional<Tensor>& scale, const Tensor& second_weight, double first_eps,
    double second_eps);

// x clamped to +-(largest finite value of its type - 1000, less a further
// 1000 when x holds no +infinity), computed in f32.
[[nodiscard]] Result<Tensor> clamp_for_f16(const Tensor& x);

}  // namespace corrin_core::layers
