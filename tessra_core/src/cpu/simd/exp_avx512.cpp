// The AVX-512 form of exp_avx2.cpp: the same evaluation and the same
// midpoint test on eight binary64 lanes at a time.

// GCC 12's AVX-512 intrinsics start from an "undefined" register that its
// flow analysis then reports as maybe used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "cpu/simd/exp_simd.h"

namespace tessra_core {

namespace {

constexpr double kInvLn2 = 1.4426950408889634074;
constexpr double kLn2Hi = 0.69314718055994530942;
constexpr double kLn2Lo = 2.3190468138462996154e-17;
constexpr int64_t kMidpointMargin = int64_t{1} << 21;

[[gnu::noinline]] __m512 redo_lanes(__m512 x, __m512 f, unsigned redo) {
  alignas(64) float xv[16];
  alignas(64) float fv[16];
  _mm512_store_ps(xv, x);
  _mm512_store_ps(fv, f);
  for (int i = 0; i < 16; ++i) {
    if (redo & (1u << i)) fv[i] = std::exp(xv[i]);
  }
  return _mm512_load_ps(fv);
}

// exp of eight floats in binary64 (see exp_avx2.cpp for the error budget);
// near receives the lanes that land close to a binary32 rounding midpoint.
[[gnu::always_inline]] inline __m512d exp8(__m256 xf, __mmask8& near) {
  const __m512d x = _mm512_cvtps_pd(xf);
  const __m512d kd = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(kInvLn2)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512d r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(kLn2Hi), x);
  r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(kLn2Lo), r);
  const auto c = [](double v) { return _mm512_set1_pd(v); };
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d r8 = _mm512_mul_pd(r4, r4);
  const __m512d q0 = _mm512_add_pd(r, c(1.0));
  const __m512d q1 = _mm512_fmadd_pd(r, c(1.0 / 6.0), c(1.0 / 2.0));
  const __m512d q2 = _mm512_fmadd_pd(r, c(1.0 / 120.0), c(1.0 / 24.0));
  const __m512d q3 = _mm512_fmadd_pd(r, c(1.0 / 5040.0), c(1.0 / 720.0));
  const __m512d q4 = _mm512_fmadd_pd(r, c(1.0 / 362880.0), c(1.0 / 40320.0));
  const __m512d s0 = _mm512_fmadd_pd(q1, r2, q0);
  const __m512d s1 = _mm512_fmadd_pd(q3, r2, q2);
  const __m512d s2 = _mm512_fmadd_pd(c(1.0 / 3628800.0), r2, q4);
  const __m512d t0 = _mm512_fmadd_pd(s1, r4, s0);
  const __m512d p = _mm512_fmadd_pd(s2, r8, t0);
  const __m512i e = _mm512_slli_epi64(_mm512_cvtepi32_epi64(_mm512_cvtpd_epi32(kd)), 52);
  const __m512i y = _mm512_add_epi64(_mm512_castpd_si512(p), e);
  const __m512i low = _mm512_and_si512(
      _mm512_add_epi64(y, _mm512_set1_epi64(kMidpointMargin - (int64_t{1} << 28))),
      _mm512_set1_epi64((int64_t{1} << 29) - 1));
  near = _mm512_cmplt_epi64_mask(low, _mm512_set1_epi64(2 * kMidpointMargin));
  return _mm512_castsi512_pd(y);
}

// expf of sixteen floats with the C library's bits.
[[gnu::always_inline]] inline __m512 exp16(__m512 x) {
  const __mmask16 in_range = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(x, _mm512_set1_ps(88.0f), _CMP_LE_OQ);
  const __m512 xs = _mm512_maskz_mov_ps(in_range, x);
  __mmask8 near_lo;
  __mmask8 near_hi;
  const __m512d ylo = exp8(_mm512_castps512_ps256(xs), near_lo);
  const __m512d yhi = exp8(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(xs), 1)), near_hi);
  const unsigned redo = (~unsigned{in_range} & 0xFFFFu) | near_lo | (unsigned{near_hi} << 8);
  __m512 f = _mm512_castpd_ps(_mm512_insertf64x4(
      _mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(ylo))),
      _mm256_castps_pd(_mm512_cvtpd_ps(yhi)), 1));
  if (redo != 0) [[unlikely]] f = redo_lanes(x, f, redo);
  return f;
}

}  // namespace

namespace avx512 {

void exp_f32(const float* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, exp16(_mm512_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] = std::exp(src[i]);
}

void silu_f32(const float* src, float* dst, std::size_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(src + i);
    const __m512 neg = _mm512_castsi512_ps(
        _mm512_xor_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN)));
    const __m512 e = exp16(neg);
    _mm512_storeu_ps(dst + i, _mm512_div_ps(x, _mm512_add_ps(e, one)));
  }
  for (; i < n; ++i) {
    const float e = std::exp(-src[i]);
    dst[i] = src[i] / (e + 1.0f);
  }
}

}  // namespace avx512

}  // namespace tessra_core
