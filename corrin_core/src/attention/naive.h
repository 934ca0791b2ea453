// Attention from general tensor operations (matrix products, softmax,
// broadcasting): the road for tensors off the CPU, and for callers that want
// the plain computation. Long prompts are cut into chunks of 1024 query rows
// so the score tensor stays bounded.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "attention/sdpa_params.h"

namespace corrin_core::attention {

inline constexpr std::size_t kAttentionChunkRows = 1024;

// softmax(q.k^T * scale [capped] + mask) . v over k and v that already have
// q's head count; mask of rank 2 to 4, broadcastable to the scores, in the
// scores' element type. Half-precision scores are widened to f32 for the
// softmax only.
[[nodiscard]] Result<Tensor> naive_sdpa(const Tensor& q, const Tensor& k, const Tensor& v,
                                        const std::optional<Tensor>& mask,
                                        const SdpaParams& params);

// Each key/value head n_rep times in a row: (B, Hkv, L, D) -> (B, Hkv*n_rep,
// L, D). n_rep 1 returns x itself; n_rep 0 fails in the concatenation.
[[nodiscard]] Result<Tensor> repeat_kv(const Tensor& x, std::size_t n_rep);

using AttentionFn = std::function<Result<Tensor>(const Tensor&, const Tensor&, const Tensor&,
                                                 const std::optional<Tensor>&)>;

// f over chunks of at most 1024 query rows (axis 2), the mask narrowed along
// the same rows, results concatenated along axis 2.
[[nodiscard]] Result<Tensor> chunked_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                               const std::optional<Tensor>& mask,
                                               const SdpaParams& params, const AttentionFn& f);

}  // namespace corrin_core::attention
