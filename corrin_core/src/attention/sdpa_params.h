// The per-layer attention settings every attention road reads. Kept apart
// from the entry (sdpa.h) so the roads it dispatches to need not include it.
#pragma once

#include <cstddef>
#include <optional>

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::attention {

using tessra_core::Result;
using tessra_core::Tensor;

// Per-layer attention settings, built once by the model.
struct SdpaParams {
  // Query heads per key/value head (H / Hkv); read by the general and sink
  // paths only: the CPU kernels take the grouping from the head counts.
  std::size_t n_kv_groups = 1;
  // Logit soft cap c: a scaled score s becomes c * tanh(s / c).
  std::optional<float> softcap;
  // Factor on q.k before capping, masking and softmax (usually 1/sqrt(D)).
  float softmax_scale = 1.0f;
  // Window length of a sliding-window layer; the window itself reaches
  // attention only through the mask values.
  std::optional<std::size_t> sliding_window;
  // Per-head sink logits, one per query head.
  std::optional<Tensor> sinks;
};

}  // namespace corrin_core::attention
