#include "sampler/weighted_index.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corrin_core::sampler {

std::string to_string(WeightedError e) {
  switch (e) {
    case WeightedError::NoItem: return "No weights provided in distribution";
    case WeightedError::InvalidWeight: return "A weight is invalid in distribution";
    case WeightedError::AllWeightsZero: return "All weights are zero in distribution";
  }
  return "invalid weighted distribution";
}

tl::expected<WeightedIndex, WeightedError> WeightedIndex::create(std::span<const float> weights) {
  if (weights.empty()) return tl::unexpected(WeightedError::NoItem);
  WeightedIndex w;
  w.cumulative_.resize(weights.size());
  float total = 0.0f;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const float x = weights[i];
    // NaN fails both comparisons.
    if (!(x >= 0.0f) || std::isinf(x)) return tl::unexpected(WeightedError::InvalidWeight);
    total += x;
    w.cumulative_[i] = total;
  }
  if (std::isinf(total)) return tl::unexpected(WeightedError::InvalidWeight);
  if (total == 0.0f) return tl::unexpected(WeightedError::AllWeightsZero);
  w.total_ = total;
  return w;
}

float unit_f32(uint32_t bits) {
  return std::bit_cast<float>((bits >> 9) | 0x3F800000u) - 1.0f;
}

std::size_t WeightedIndex::sample(uint32_t bits) const {
  const float u = total_ * unit_f32(bits);
  std::size_t idx = static_cast<std::size_t>(
      std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  if (idx >= cumulative_.size()) {
    // Rounding of total * unit may reach the total itself; the draw then
    // belongs to the last entry with a positive weight.
    idx = cumulative_.size() - 1;
    while (idx > 0 && cumulative_[idx] == cumulative_[idx - 1]) --idx;
  }
  return idx;
}

}  // namespace corrin_core::sampler
