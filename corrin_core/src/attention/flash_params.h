// Per-step metadata of a batch of sequences of different lengths: cumulative
// query and key lengths per device (rank-1 U32 tensors of batch + 1
// non-decreasing values; sequence i owns [c[i], c[i+1])).
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "tessra_core/device.h"
#include "tessra_core/tensor.h"

namespace corrin_core::attention {

struct FlashParams {
  using PerDevice = std::unordered_map<tessra_core::DeviceLocation, tessra_core::Tensor>;
  PerDevice cumulative_seqlens_q;
  PerDevice cumulative_seqlens_k;
  // Key lengths limited to the window of sliding-window layers.
  std::optional<PerDevice> cumulative_seqlens_k_sliding;
  std::size_t max_q = 0;
  std::size_t max_k = 0;
  bool causal = false;
};

// The key of a device in per-device maps (the graphics kinds are unnumbered
// here: device 0).
tessra_core::DeviceLocation device_location(tessra_core::Device d);

}  // namespace corrin_core::attention
