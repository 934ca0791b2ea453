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

enum class Level { Portable, Avx2, Avx512 };

Level vector_level() {
  static const Level level = [] {
    const CpuFeatures& f = cpu_features_cell();
    // Processors with AVX-512 BW and VL also have DQ, which the compiler may use.
    if (f.avx512f && f.avx512bw && f.avx512vl) return Level::Avx512;
    if (f.avx2 && f.fma) return Level::Avx2;
    return Level::Portable;
  }();
  return level;
}

}  // namespace

void exp_f32_run(std::span<const float> xs, std::span<float> ys) {
  const std::size_t n = std::min(xs.size(), ys.size());
  switch (vector_level()) {
    case Level::Avx512: return exp_f32_avx512(xs.data(), ys.data(), n);
    case Level::Avx2: return exp_f32_avx2(xs.data(), ys.data(), n);
    case Level::Portable: break;
  }
  for (std::size_t i = 0; i < n; ++i) ys[i] = std::exp(xs[i]);
}

void silu_f32_run(std::span<const float> xs, std::span<float> ys) {
  const std::size_t n = std::min(xs.size(), ys.size());
  switch (vector_level()) {
    case Level::Avx512: return silu_f32_avx512(xs.data(), ys.data(), n);
    case Level::Avx2: return silu_f32_avx2(xs.data(), ys.data(), n);
    case Level::Portable: break;
  }
  for (std::size_t i = 0; i < n; ++i) ys[i] = Silu::f32(xs[i]);
}

}  // namespace tessra_core::detail
