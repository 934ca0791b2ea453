// Rotary position embedding: the cos / sin tables of a model and the entry
// points through which layers rotate their queries and keys (optionally after
// a per-head RMS norm).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::layers {

using tessra_core::Result;
using tessra_core::Tensor;

// Immutable once built; shared by reference count between the layers of one
// device. cos / sin: (max_position_embeddings, n) with n = ceil(rot_dim / 2);
// row p, column i holds cos / sin(p * inverse frequency i).
class RotaryEmbedding {
 public:
  // Angles computed in F32; only the stored tables take `dtype`. Errors are
  // those of the tensor operations used.
  [[nodiscard]] static Result<std::shared_ptr<const RotaryEmbedding>> create(
      float base, std::size_t rot_dim, std::size_t max_position_embeddings,
      tessra_core::Device device, bool half_split, tessra_core::DType dtype);
  // The same construction for a rotary dimension below the head dimension
  // (elements from 2n on pass unchanged).
  [[nodiscard]] static Result<std::shared_ptr<const RotaryEmbedding>> create_partial(
      float base, std::size_t rot_dim, std::size_t max_position_embeddings,
      tessra_core::Device device, bool half_split, tessra_core::DType dtype) {
    return create(base, rot_dim, max_position_embeddings, device, half_split, dtype);
  }

  const Tensor& cos() const { return cos_; }
  const Tensor& sin() const { return sin_; }
  bool half_split() const { return half_split_; }

  // The query rotated with this embedding's tables; contiguous.
  [[nodiscard]] Result<Tensor> forward_q(const Tensor& q,
                                         const std::optional<Tensor>& positions) const;

  RotaryEmbedding(Tensor cos, Tensor sin, bool half_split)
      : cos_(std::move(cos)), sin_(std::move(sin)), half_split_(half_split) {}

 private:
  Tensor cos_;
  Tensor sin_;
  bool half_split_;
};

// The rotation entry points (see layers/rotary_kernel.h for the rules); every
// result is contiguous.
[[nodiscard]] Result<Tensor> apply_rotary_q(const Tensor& q, const Tensor& cos, const Tensor& sin,
                                            const std::optional<Tensor>& positions,
                                            bool half_split);
[[nodiscard]] Result<std::pair<Tensor, Tensor>> apply_rotary_qk(
    const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin,
    const std::optional<Tensor>& positions, bool half_split);
[[nodiscard]] Result<std::pair<Tensor, Tensor>> apply_rotary_preselected_qk(
    const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin, bool half_split);

// The same values, contiguous (the tensor itself when it already is).
[[nodiscard]] Result<Tensor> post_rope_output(Tensor x);

// Per-head RMS norm (weight of length head_dim, eps narrowed to f32), then
// rotation. The value of the qkv form is normalised, never rotated.
[[nodiscard]] Result<Tensor> q_rms_norm_rope(const Tensor& q, const Tensor& q_norm, const Tensor& cos,
                                             const Tensor& sin, bool half_split, double eps,
                                             const std::optional<Tensor>& positions);
[[nodiscard]] Result<std::pair<Tensor, Tensor>> qk_rms_norm_rope(
    const Tensor& q, const Tensor& k, const Tensor& q_norm, const Tensor& k_norm, double q_eps,
    double k_eps, const Tensor& cos, const Tensor& sin, bool half_split,
    const std::optional<Tensor>& positions);
struct RotatedQkv {
  Tensor q, k, v;
};
[[nodiscard]] Result<RotatedQkv> qkv_rms_norm_rope(
    const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& q_norm, const Tensor& k_norm,
    const Tensor& v_norm, double q_eps, double k_eps, double v_eps, const Tensor& cos,
    const Tensor& sin, bool half_split, const std::optional<Tensor>& positions);

// The three configuration fields the Llama-style inverse frequencies read.
struct RopeFrequencyConfig {
  std::size_t hidden_size = 0;
  std::size_t num_attention_heads = 0;
  float rope_theta = 10000.0f;
};

// ceil(d / 2) values 1 / theta^(2i / d), d = hidden_size / num_attention_heads.
// A configuration without attention heads is refused.
[[nodiscard]] Result<std::vector<float>> calculate_default_inv_freq(const RopeFrequencyConfig& cfg);
[[nodiscard]] inline Result<std::vector<float>> calculate_default_inv_freq_llama4(
    const RopeFrequencyConfig& cfg) {
  return calculate_default_inv_freq(cfg);
}
[[nodiscard]] inline Result<std::vector<float>> calculate_default_inv_freq_smollm3(
    const RopeFrequencyConfig& cfg) {
  return calculate_default_inv_freq(cfg);
}

}  // namespace corrin_core::layers
