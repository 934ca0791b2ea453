// The single attention entry of every model: Sdpa::run_attention.
//
// Layouts: q (B, H, Lq, D), k (B, Hkv, Lkv, D), v (B, Hkv, Lkv, Dv), head
// major; the result is (B, H, Lq, D) in q's element type. Calls with sink
// logits go to the sink attention; CPU tensors go to the flash kernels
// (decode for Lq = 1, prefill otherwise); other devices to the path built
// from general tensor operations. Stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <optional>

#include "attention/attention_mask.h"
#include "attention/flash_params.h"
#include "attention/sdpa_params.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::attention {

using tessra_core::Result;
using tessra_core::Tensor;

struct Sdpa {
  // See the file comment. `flash_params` may be null.
  [[nodiscard]] Result<Tensor> run_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                             const AttentionMask& mask,
                                             const FlashParams* flash_params,
                                             const SdpaParams& params) const;

  // Attention from general tensor operations (any device); `causal` does not
  // change the computation (causality lives in the mask).
  [[nodiscard]] Result<Tensor> run_attention_noflash(const Tensor& q, const Tensor& k,
                                                     const Tensor& v,
                                                     const std::optional<Tensor>& mask,
                                                     const SdpaParams& params, bool causal) const;
};

// The CPU front: q, k, v sequence-major (B, L, H, D). Works in k's element
// type (q converted to it when they differ; v never) and converts the result
// back to q's type.
[[nodiscard]] Result<Tensor> run_flash_attn_cpu_for_dtype(const Tensor& q, const Tensor& k,
                                                          const Tensor& v,
                                                          const std::optional<Tensor>& mask,
                                                          const SdpaParams& params);

// The kernels' front for one element type T (bf16, f16, float): takes the
// storages under read guards, builds the views and calls the decode kernel
// when q's length is 1, the prefill kernel otherwise.
template <class T>
[[nodiscard]] Result<Tensor> run_flash_attn_cpu(const Tensor& q, const Tensor& k, const Tensor& v,
                                                const std::optional<Tensor>& mask,
                                                const SdpaParams& params);

}  // namespace corrin_core::attention
