#include "layers/rotary.h"

#include <cmath>

#include "layers/rotary_kernel.h"
#include "tessra_nn/ops.h"

namespace corrin_core::layers {
namespace {

using tessra_core::DType;

std::vector<float> inv_freqs(float base, std::size_t d) {
  const std::size_t n = d - d / 2;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 1.0f / std::pow(base, float(2 * i) / float(d));
  return v;
}

Result<Tensor> norm(const Tensor& x, const Tensor& w, double eps) {
  const Tensor c = TRY(x.contiguous());
  return tessra_nn::rms_norm(c, w, static_cast<float>(eps));
}

// Query and key fresh from their norms: nobody else holds them, so they are
// rotated where they lie.
Result<std::pair<Tensor, Tensor>> rotate_normed(Tensor nq, Tensor nk, const Tensor& cos,
                                                const Tensor& sin,
                                                const std::optional<Tensor>& positions,
                                                bool half_split) {
  auto [rq, rk] = TRY(rotary_kernel::apply_rotary_qk_owned(std::move(nq), std::move(nk), cos, sin,
                                                           positions, half_split));
  return std::pair<Tensor, Tensor>(TRY(post_rope_output(rq)), TRY(post_rope_output(rk)));
}

}  // namespace

Result<std::shared_ptr<const RotaryEmbedding>> RotaryEmbedding::create(
    float base, std::size_t rot_dim, std::size_t max_pos, tessra_core::Device device,
    bool half_split, DType dtype) {
  const std::vector<float> freqs = inv_freqs(base, rot_dim);
  const std::size_t n = freqs.size();
  // The outer product of positions and frequencies, written out: as a
  // matrix product it has an inner size of 1, and the BLAS threads started
  // for it cost more than the products themselves.
  std::vector<float> table(max_pos * n);
  for (std::size_t p = 0; p < max_pos; ++p)
    for (std::size_t i = 0; i < n; ++i)
      table[p * n + i] = static_cast<float>(static_cast<uint32_t>(p)) * freqs[i];
  const Tensor angles = TRY(Tensor::from_slice<float>(std::span<const float>(table),
                                                      tessra_core::Shape{max_pos, n}, device));
  const Tensor sin = TRY(TRY(angles.sin()).to_dtype(dtype));
  const Tensor cos = TRY(TRY(angles.cos()).to_dtype(dtype));
  return std::make_shared<const RotaryEmbedding>(cos, sin, half_split);
}

Result<Tensor> RotaryEmbedding::forward_q(const Tensor& q,
                                          const std::optional<Tensor>& positions) const {
  return apply_rotary_q(q, cos_, sin_, positions, half_split_);
}

Result<Tensor> post_rope_output(Tensor x) { return x.contiguous(); }

Result<Tensor> apply_rotary_q(const Tensor& q, const Tensor& cos, const Tensor& sin,
                              const std::optional<Tensor>& positions, bool half_split) {
  return post_rope_output(TRY(rotary_kernel::apply_rotary_q(q, cos, sin, positions, half_split)));
}

Result<std::pair<Tensor, Tensor>> apply_rotary_qk(const Tensor& q, const Tensor& k,
                                                  const Tensor& cos, const Tensor& sin,
                                                  const std::optional<Tensor>& positions,
                                                  bool half_split) {
  auto [rq, rk] = TRY(rotary_kernel::apply_rotary_qk(q, k, cos, sin, positions, half_split));
  return std::pair<Tensor, Tensor>(TRY(post_rope_output(rq)), TRY(post_rope_output(rk)));
}

Result<std::pair<Tensor, Tensor>> apply_rotary_preselected_qk(const Tensor& q, const Tensor& k,
                                                              const Tensor& cos, const Tensor& sin,
                                                              bool half_split) {
  auto [rq, rk] = TRY(rotary_kernel::apply_rotary_qk_preselected(q, k, cos, sin, half_split));
  return std::pair<Tensor, Tensor>(TRY(post_rope_output(rq)), TRY(post_rope_output(rk)));
}

Result<Tensor> q_rms_norm_rope(const Tensor& q, const Tensor& q_norm, const Tensor& cos,
                               const Tensor& sin, bool half_split, double eps,
                               const std::optional<Tensor>& positions) {
  // The norm's result is ours alone, so it is rotated where it lies.
  Tensor n = TRY(norm(q, q_norm, eps));
  return post_rope_output(
      TRY(rotary_kernel::apply_rotary_q_owned(std::move(n), cos, sin, positions, half_split)));
}

Result<std::pair<Tensor, Tensor>> qk_rms_norm_rope(const Tensor& q, const Tensor& k,
                                                   const Tensor& q_norm, const Tensor& k_norm,
                                                   double q_eps, double k_eps, const Tensor& cos,
                                                   const Tensor& sin, bool half_split,
                                                   const std::optional<Tensor>& positions) {
  Tensor nq = TRY(norm(q, q_norm, q_eps));
  Tensor nk = TRY(norm(k, k_norm, k_eps));
  return rotate_normed(std::move(nq), std::move(nk), cos, sin, positions, half_split);
}

Result<RotatedQkv> qkv_rms_norm_rope(const Tensor& q, const Tensor& k, const Tensor& v,
                                     const Tensor& q_norm, const Tensor& k_norm,
                                     const Tensor& v_norm, double q_eps, double k_eps,
                                     double v_eps, const Tensor& cos, const Tensor& sin,
                                     bool half_split, const std::optional<Tensor>& positions) {
  Tensor nq = TRY(norm(q, q_norm, q_eps));
  Tensor nk = TRY(norm(k, k_norm, k_eps));
  const Tensor nv = TRY(norm(v, v_norm, v_eps));
  auto [rq, rk] = TRY(rotate_normed(std::move(nq), std::move(nk), cos, sin, positions, half_split));
  return RotatedQkv{rq, rk, nv};
}

Result<std::vector<float>> calculate_default_inv_freq(const RopeFrequencyConfig& cfg) {
  if (cfg.num_attention_heads == 0)
    return tl::unexpected(tessra_core::Error::msg(
        "rotary embedding: the configuration has no attention heads (num_attention_heads = 0)"));
  return inv_freqs(cfg.rope_theta, cfg.hidden_size / cfg.num_attention_heads);
}

}  // namespace corrin_core::layers
