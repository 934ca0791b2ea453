// The vectorised f32 runs of exp and silu, for kernels outside the library
// that need the library's exact bits (the processor road is picked inside).
// The unary kernel descriptors declare the same two functions for their own use.
#pragma once

#include <span>

namespace tessra_core::detail {

// ys[i] = expf(xs[i]) and ys[i] = Silu::f32(xs[i]) over the common length.
void exp_f32_run(std::span<const float> xs, std::span<float> ys);
void silu_f32_run(std::span<const float> xs, std::span<float> ys);

}  // namespace tessra_core::detail
