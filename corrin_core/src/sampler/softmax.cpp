#include "sampler/softmax.h"

#include <cmath>
#include <limits>

namespace corrin_core::sampler {

namespace portable {
namespace {
float max(std::span<const float> row) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : row) m = x > m ? x : m;
  return m;
}
void scale(std::span<float> row, float s) {
  for (float& x : row) x *= s;
}
float exp_shifted_sum(std::span<float> row, float m) {
  float sum = 0.0f;
  for (float& x : row) {
    x = std::exp(x - m);
    sum += x;
  }
  return sum;
}
void divide(std::span<float> row, float by) {
  for (float& x : row) x /= by;
}
std::size_t next_above(std::span<const float> row, std::size_t from, float floor) {
  for (std::size_t i = from; i < row.size(); ++i)
    if (row[i] > floor) return i;
  return row.size();
}
}  // namespace
const RowKernels kKernels = {max, scale, exp_shifted_sum, divide, next_above};
}  // namespace portable

const RowKernels& row_kernels() {
  static const RowKernels* table = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &avx2::kKernels;
    return &portable::kKernels;
  }();
  return *table;
}

void scale_in_place(std::span<float> row, float s) { row_kernels().scale(row, s); }

std::size_t next_above(std::span<const float> row, std::size_t from, float floor) {
  return row_kernels().next_above(row, from, floor);
}

void softmax_in_place(std::span<float> row) {
  if (row.empty()) return;
  const RowKernels& k = row_kernels();
  const float m = k.max(row);
  const float sum = k.exp_shifted_sum(row, m);
  k.divide(row, sum);
}

}  // namespace corrin_core::sampler
