// Attention with one learned sink logit per query head: the sink joins every
// row's softmax denominator but carries no value, so a row's weights sum to
// less than 1. A batch described by cumulative lengths in the flash
// parameters is processed one sequence at a time over packed keys.
#pragma once

#include <optional>

#include "attention/flash_params.h"
#include "attention/sdpa_params.h"

namespace corrin_core::attention {

// For logits (b, h, q, k), sinks (h) and an optional additive mask: every row
// s with sink z of its head becomes exp(s_j - m) / (exp(z - m) + sum exp(s_i
// - m)), m = max(z, max s). The result has the logits' element type.
// Errors: "softmax_with_sinks: expected logits to have 4 dims [b, h, q, k],
// got {}", "softmax_with_sinks: expected sinks shape [{}], got {}".
[[nodiscard]] Result<Tensor> softmax_with_sinks(const Tensor& logits, const Tensor& sinks,
                                                const std::optional<Tensor>& mask);

namespace sinks {

// q (B, H, S, D); k, v head-major (B, Hkv, Lkv, D), or packed (T, Hkv, D) /
// (1, Hkv, T, D) when the flash parameters describe several sequences.
[[nodiscard]] Result<Tensor> sinks_attn(const Tensor& q, const Tensor& k, const Tensor& v,
                                        const Tensor& sinks, const std::optional<Tensor>& mask,
                                        const FlashParams* flash_params,
                                        const SdpaParams& params);

}  // namespace sinks

// The computation on one batch: (B, H, Lq, D).
[[nodiscard]] Result<Tensor> sinks_attn_cpu(const Tensor& q, const Tensor& k, const Tensor& v,
                                            const Tensor& sinks,
                                            const std::optional<Tensor>& mask, float scale,
                                            std::size_t n_kv_groups);

}  // namespace corrin_core::attention
