// F16C builds of the binary16 <-> binary32 run conversions (convert_avx2.h),
// chosen by half_run_kernels(); see simd.h for what such a file may call.
// Values travel as raw 16-bit patterns.
#include "cpu/simd/convert_avx2.h"

#include <immintrin.h>

#include <cstring>

namespace tessra_core {

namespace {

// Elements per step of the main loops: four 8-lane conversions, so that the
// loads of one group overlap the conversions of the previous one.
constexpr std::size_t kGroup = 32;
constexpr std::size_t kLanes = 8;

inline __m256 load_f16x8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void store_f16x8(uint16_t* p, __m256 v) {
  // The rounding mode is given in the instruction: round to nearest, ties to
  // even, independent of MXCSR.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

}  // namespace

namespace avx2 {

void f16_to_f32(const uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    const __m256 a = load_f16x8(src + i);
    const __m256 b = load_f16x8(src + i + 8);
    const __m256 c = load_f16x8(src + i + 16);
    const __m256 d = load_f16x8(src + i + 24);
    _mm256_storeu_ps(dst + i, a);
    _mm256_storeu_ps(dst + i + 8, b);
    _mm256_storeu_ps(dst + i + 16, c);
    _mm256_storeu_ps(dst + i + 24, d);
  }
  for (; i + kLanes <= n; i += kLanes) _mm256_storeu_ps(dst + i, load_f16x8(src + i));
  if (i < n) {
    // The last 1 to 7 elements go through the same instruction via a padded copy.
    alignas(16) uint16_t h[kLanes] = {};
    alignas(32) float f[kLanes];
    std::memcpy(h, src + i, (n - i) * sizeof(uint16_t));
    _mm256_store_ps(f, load_f16x8(h));
    std::memcpy(dst + i, f, (n - i) * sizeof(float));
  }
}

void f32_to_f16(const float* src, uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    const __m256 a = _mm256_loadu_ps(src + i);
    const __m256 b = _mm256_loadu_ps(src + i + 8);
    const __m256 c = _mm256_loadu_ps(src + i + 16);
    const __m256 d = _mm256_loadu_ps(src + i + 24);
    store_f16x8(dst + i, a);
    store_f16x8(dst + i + 8, b);
    store_f16x8(dst + i + 16, c);
    store_f16x8(dst + i + 24, d);
  }
  for (; i + kLanes <= n; i += kLanes) store_f16x8(dst + i, _mm256_loadu_ps(src + i));
  if (i < n) {
    alignas(32) float f[kLanes] = {};
    alignas(16) uint16_t h[kLanes];
    std::memcpy(f, src + i, (n - i) * sizeof(float));
    store_f16x8(h, _mm256_load_ps(f));
    std::memcpy(dst + i, h, (n - i) * sizeof(uint16_t));
  }
}

}  // namespace avx2

}  // namespace tessra_core
