// The vectorised f32 row sum, in a fixed order of addition so that its result
// is reproducible bit for bit.
#pragma once

#include <cstddef>

namespace tessra_core {

namespace avx2 {
// Writes the sum of xs[0 .. n) to *res. Needs AVX2; never fails. Order: the values are taken in blocks of 32; within a
// block, values 8j .. 8j + 7 are added lane by lane into accumulator j (four
// accumulators of eight lanes, all starting at +0); after the last full block
// the accumulators are combined lane by lane as (acc0 + acc1) + (acc2 + acc3),
// the eight lanes folded as lane l + lane l + 4 (l = 0 .. 3), then
// (lane0 + lane1) + (lane2 + lane3). That value is stored, and the remaining
// n mod 32 values are added to it one at a time in order. So for n < 32 the
// result is the sequential sum starting from zero; n = 0 writes +0.
void vec_sum(const float* xs, float* res, std::size_t n);
}  // namespace avx2

namespace portable {
// The sequential sum from +0, in index order (not the bits of the AVX2 build).
void vec_sum(const float* xs, float* res, std::size_t n);
}  // namespace portable

using VecSumKernel = void (*)(const float* xs, float* res, std::size_t n);

// The AVX2 build where the processor has AVX2, the portable one elsewhere;
// chosen on the first call. Take it once per call of the caller, outside the
// row loop.
VecSumKernel vec_sum_kernel();

}  // namespace tessra_core
