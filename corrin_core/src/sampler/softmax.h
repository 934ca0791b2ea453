// Row kernels of the sampler's vocabulary-sized rows: the temperature scale,
// softmax in place (exp(x - max) / sum, exp(-inf) exactly 0, NaN passed
// through) and the scan for entries above a floor that drives top-k
// selection. AVX2/FMA when the processor has them, portable loops otherwise.
#pragma once

#include <cstddef>
#include <span>

namespace corrin_core::sampler {

void softmax_in_place(std::span<float> row);

// Multiplies every entry by `scale` (the temperature's reciprocal).
void scale_in_place(std::span<float> row, float scale);

// The first index at or after `from` whose entry is above `floor` (NaN never
// is), or row.size().
std::size_t next_above(std::span<const float> row, std::size_t from, float floor);

struct RowKernels {
  float (*max)(std::span<const float> row);  // NaN entries are passed over
  void (*scale)(std::span<float> row, float scale);
  float (*exp_shifted_sum)(std::span<float> row, float max);  // x = exp(x - max), returns the sum
  void (*divide)(std::span<float> row, float by);
  std::size_t (*next_above)(std::span<const float> row, std::size_t from, float floor);
};

namespace portable {
extern const RowKernels kKernels;
}
namespace avx2 {
extern const RowKernels kKernels;
}

// The table in use; tests may call either one directly.
const RowKernels& row_kernels();

}  // namespace corrin_core::sampler
