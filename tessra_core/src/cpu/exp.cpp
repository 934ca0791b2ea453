// The f32 run forms of exp and silu: AVX-512 or AVX2 where the processor has
// them (same bits as the C library, see exp_simd.h), one library call per
// element elsewhere.

#include "tessra_core/cpu/exp.h"

#include <cmath>
#include <span>

#include "cpu/simd/exp_simd.h"
#include "tessra_core/cpu/cpu_features.h"
#include "cpu/op.h"

namespace tessra_core::detail {

namespace {

// One build of each run; the caller passes the clamped length.
struct ExpKernels {
  void (*exp)(const float* src, float* dst, std::size_t n);
  void (*silu)(const float* src, float* dst, std::size_t n);
};

void exp_portable(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::exp(src[i]);
}

void silu_portable(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = Silu::f32(src[i]);
}

ExpKernels choose_exp_kernels(const CpuFeatures& f) {
  // Processors with AVX-512 BW and VL also have DQ, which the compiler may use.
  if (f.avx512f && f.avx512bw && f.avx512vl) return {avx512::exp_f32, avx512::silu_f32};
  if (f.avx2 && f.fma) return {avx2::exp_f32, avx2::silu_f32};
  return {exp_portable, silu_portable};
}

const ExpKernels& exp_kernels() {
  static const ExpKernels chosen = choose_exp_kernels(cpu_features_cell());
  return chosen;
}

}  // namespace

void exp_f32_run(std::span<const float> xs, std::span<float> ys) {
  exp_kernels().exp(xs.data(), ys.data(), std::min(xs.size(), ys.size()));
}

void silu_f32_run(std::span<const float> xs, std::span<float> ys) {
  exp_kernels().silu(xs.data(), ys.data(), std::min(xs.size(), ys.size()));
}

}  // namespace tessra_core::detail
