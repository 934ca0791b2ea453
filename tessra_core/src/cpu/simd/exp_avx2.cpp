#include "cpu/simd/exp_simd.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace tessra_core {

namespace {

// exp(x) = 2^k * exp(r), k = nearest(x / ln 2), r = x - k ln 2, |r| <= ln 2 / 2,
// with exp(r) from its Taylor polynomial of degree 10 (truncation error below
// 2^-42 relative, a 2^-18 part of a float's last place: far inside the margin
// below). The reduction uses ln 2 in two parts, so r carries no
// rounding error worth counting.
constexpr double kInvLn2 = 1.4426950408889634074;
constexpr double kLn2Hi = 0.69314718055994530942;  // ln 2 rounded to binary64
constexpr double kLn2Lo = 2.3190468138462996154e-17;  // ln 2 - kLn2Hi

// A binary64 value rounds to binary32 by its 29 low mantissa bits; the
// rounding midpoint is at 2^28. Lanes whose low bits come within this many
// binary64 units of it (2^21 = 1/256 of a float's last place) are left to the
// C library.
constexpr int64_t kMidpointMargin = int64_t{1} << 21;

// Lanes of f marked in redo replaced by the C library's expf of x.
[[gnu::noinline]] __m256 redo_lanes(__m256 x, __m256 f, int redo) {
  alignas(32) float xv[8];
  alignas(32) float fv[8];
  _mm256_store_ps(xv, x);
  _mm256_store_ps(fv, f);
  for (int i = 0; i < 8; ++i) {
    if (redo & (1 << i)) fv[i] = std::exp(xv[i]);
  }
  return _mm256_load_ps(fv);
}

// exp of four floats in binary64 (inputs already known to lie in [-87, 88]).
[[gnu::always_inline]] inline __m256d exp4(__m128 xf) {
  const __m256d x = _mm256_cvtps_pd(xf);
  const __m256d kd = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(kInvLn2)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kLn2Hi), x);
  r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kLn2Lo), r);
  // sum of r^i / i! for i <= 10, by Estrin's scheme (short dependency chains).
  const auto c = [](double v) { return _mm256_set1_pd(v); };
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  const __m256d q0 = _mm256_fmadd_pd(r, c(1.0), c(1.0));
  const __m256d q1 = _mm256_fmadd_pd(r, c(1.0 / 6.0), c(1.0 / 2.0));
  const __m256d q2 = _mm256_fmadd_pd(r, c(1.0 / 120.0), c(1.0 / 24.0));
  const __m256d q3 = _mm256_fmadd_pd(r, c(1.0 / 5040.0), c(1.0 / 720.0));
  const __m256d q4 = _mm256_fmadd_pd(r, c(1.0 / 362880.0), c(1.0 / 40320.0));
  const __m256d s0 = _mm256_fmadd_pd(q1, r2, q0);
  const __m256d s1 = _mm256_fmadd_pd(q3, r2, q2);
  const __m256d s2 = _mm256_fmadd_pd(c(1.0 / 3628800.0), r2, q4);
  const __m256d t0 = _mm256_fmadd_pd(s1, r4, s0);
  const __m256d p = _mm256_fmadd_pd(s2, r8, t0);
  // 2^k applied by adding k to the exponent field; p is near 1 and the
  // result stays a normal binary64 for every input in range.
  const __m256i e = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(kd)), 52);
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(p), e));
}

// Bit i set when lane i of y lies within the margin of a midpoint between
// two binary32 values (the binary64 binade of y fixes the binary32 spacing, so
// this also holds next to powers of two).
[[gnu::always_inline]] inline int near_midpoint4(__m256d y) {
  const __m256i low = _mm256_and_si256(
      _mm256_add_epi64(_mm256_castpd_si256(y),
                       _mm256_set1_epi64x(kMidpointMargin - (int64_t{1} << 28))),
      _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  return _mm256_movemask_pd(
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * kMidpointMargin), low)));
}

// expf of eight floats with the C library's bits.
[[gnu::always_inline]] inline __m256 exp8(__m256 x) {
  const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ),
                                        _mm256_cmp_ps(x, _mm256_set1_ps(88.0f), _CMP_LE_OQ));
  // Out-of-range lanes compute on 0 and are replaced below.
  const __m256 xs = _mm256_and_ps(x, in_range);
  const __m256d ylo = exp4(_mm256_castps256_ps128(xs));
  const __m256d yhi = exp4(_mm256_extractf128_ps(xs, 1));
  const int redo = (~_mm256_movemask_ps(in_range) & 0xFF) | near_midpoint4(ylo) |
                   (near_midpoint4(yhi) << 4);
  __m256 f = _mm256_set_m128(_mm256_cvtpd_ps(yhi), _mm256_cvtpd_ps(ylo));
  if (redo != 0) [[unlikely]] f = redo_lanes(x, f, redo);
  return f;
}

}  // namespace

namespace avx2 {

void exp_f32(const float* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, exp8(_mm256_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] = std::exp(src[i]);
}

void silu_f32(const float* src, float* dst, std::size_t n) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    const __m256 e = exp8(_mm256_xor_ps(x, sign));
    _mm256_storeu_ps(dst + i, _mm256_div_ps(x, _mm256_add_ps(e, one)));
  }
  for (; i < n; ++i) {
    const float e = std::exp(-src[i]);
    dst[i] = src[i] / (e + 1.0f);
  }
}

}  // namespace avx2

}  // namespace tessra_core
