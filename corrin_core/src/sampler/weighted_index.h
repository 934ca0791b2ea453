// Weighted choice of an index: running cumulative sums of f32 weights and a
// draw proportional to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace corrin_core::sampler {

enum class WeightedError { NoItem, InvalidWeight, AllWeightsZero };
std::string to_string(WeightedError e);

class WeightedIndex {
 public:
  // Fails on an empty list, a negative / infinite / NaN weight (or a total
  // that overflows), or when every weight is zero.
  static tl::expected<WeightedIndex, WeightedError> create(std::span<const float> weights);
  float total() const { return total_; }
  // The index chosen by 32 random bits: u = total * (f32 from the top 23 bits
  // with exponent 0, minus 1), the number of cumulative sums <= u.
  std::size_t sample(uint32_t bits) const;

 private:
  std::vector<float> cumulative_;
  float total_ = 0.0f;
};

// The unit value in [0, 1) made from the top 23 bits of a 32-bit draw.
float unit_f32(uint32_t bits);

}  // namespace corrin_core::sampler
