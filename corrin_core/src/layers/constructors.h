// Layer constructors that read a layer's tensors under the names "weight"
// and "bias" from the weight builder (its element type and device), and the
// small shared modules: ScaledEmbedding, ReflectionPad2d and NotACache.
#pragma once

#include <cstddef>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"
#include "tessra_nn/embedding.h"
#include "tessra_nn/linear.h"
#include "tessra_nn/var_builder.h"

namespace corrin_core::layers {

using tessra_core::Result;
using tessra_core::Tensor;

// "weight" (out_dim, in_dim), then "bias" (out_dim).
[[nodiscard]] Result<tessra_nn::Linear> linear(std::size_t in_dim, std::size_t out_dim,
                                               const tessra_nn::VarBuilder& vb);
// "weight" only.
[[nodiscard]] Result<tessra_nn::Linear> linear_no_bias(std::size_t in_dim, std::size_t out_dim,
                                                       const tessra_nn::VarBuilder& vb);
// linear when bias is set, else linear_no_bias (no "bias" read even if present).
[[nodiscard]] Result<tessra_nn::Linear> linear_b(std::size_t in_dim, std::size_t out_dim,
                                                 bool bias, const tessra_nn::VarBuilder& vb);
// "weight" (in_size, out_size) as an embedding of hidden size out_size.
[[nodiscard]] Result<tessra_nn::Embedding> embedding(std::size_t in_size, std::size_t out_size,
                                                     const tessra_nn::VarBuilder& vb);

// A token embedding multiplied by a constant.
class ScaledEmbedding final : public tessra_core::Module {
 public:
  ScaledEmbedding(Tensor weight, double scale) : weight_(std::move(weight)), scale_(scale) {}
  [[nodiscard]] Result<Tensor> forward(const Tensor& ids) const override;

 private:
  Tensor weight_;
  double scale_;
};

// Mirror padding of the two spatial axes of (n, c, h, w), edge not repeated;
// each padding at most its axis length minus one (else the index error).
class ReflectionPad2d final : public tessra_core::Module {
 public:
  ReflectionPad2d(std::size_t left, std::size_t right, std::size_t top, std::size_t bottom)
      : left_(left), right_(right), top_(top), bottom_(bottom) {}
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;

 private:
  std::size_t left_, right_, top_, bottom_;
};

// The past-length source of the causal masker when there is no cache.
struct NotACache {
  [[nodiscard]] Result<std::size_t> get_past_kv_len() const { return std::size_t{0}; }
};

}  // namespace corrin_core::layers
