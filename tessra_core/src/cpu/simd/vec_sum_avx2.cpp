// AVX2 build of vec_sum (vec_sum.h), chosen by vec_sum_kernel(); see simd.h
// for what such a file may call.
#include "tessra_core/cpu/vec_sum.h"

#include <immintrin.h>

namespace tessra_core::avx2 {

void vec_sum(const float* xs, float* res, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  const std::size_t full = n - n % 32;
  for (std::size_t i = 0; i < full; i += 32) {
    acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(xs + i));
    acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(xs + i + 8));
    acc2 = _mm256_add_ps(acc2, _mm256_loadu_ps(xs + i + 16));
    acc3 = _mm256_add_ps(acc3, _mm256_loadu_ps(xs + i + 24));
  }
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  // Lane l + lane l + 4.
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  // [v0 + v1, v2 + v3, ...], then (v0 + v1) + (v2 + v3).
  const __m128 pairs = _mm_hadd_ps(four, four);
  float sum = _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
  for (std::size_t i = full; i < n; ++i) sum += xs[i];
  *res = sum;
}

}  // namespace tessra_core::avx2
