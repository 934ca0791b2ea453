// AVX2 + FMA + F16C forms of the attention routines (8 f32 lanes). Each
// output keeps one vector accumulator; the tail is added element by element
// with separate multiply and add, as the scalar forms do.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "attention/simd/simd_ops.h"

// Scalar tails widen through _cvtsh_ss, not the header's inline conversion:
// an inline function compiled here with wider instruction flags could be the
// copy the linker keeps for the whole program.

namespace corrin_core::attention::simd::avx2 {
namespace {

inline __m256 load_f16(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 8 -> 4 by halves, then adjacent lanes pairwise, then the last two.
inline float hsum(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_hadd_ps(x, x);
  x = _mm_hadd_ps(x, x);
  return _mm_cvtss_f32(x);
}

inline __m256 exp_vec(__m256 d) {
  d = _mm256_min_ps(_mm256_max_ps(d, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(d, _mm256_set1_ps(1.442695f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693359375f), d);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(0.00021219444f), r);
  __m256 p = _mm256_set1_ps(0.0013920345f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.00833345f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041665796f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666546f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  __m256 y = _mm256_fmadd_ps(_mm256_mul_ps(r, r), p, r);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(n), 23),
                                     _mm256_set1_epi32(0x3F800000));
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

float dot_f32(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

void dot4_f32(const float* q, const float* k0, const float* k1, const float* k2, const float* k3,
              std::size_t n, float out[4]) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
    a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(k0 + i), a0);
    a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(k1 + i), a1);
    a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(k2 + i), a2);
    a3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(k3 + i), a3);
  }
  float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
  for (; i < n; ++i) {
    s0 += q[i] * k0[i];
    s1 += q[i] * k1[i];
    s2 += q[i] * k2[i];
    s3 += q[i] * k3[i];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

void dot4_f16(const f16* q, const f16* k0, const f16* k1, const f16* k2, const f16* k3,
              std::size_t n, float out[4]) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = load_f16(q + i);
    a0 = _mm256_fmadd_ps(x, load_f16(k0 + i), a0);
    a1 = _mm256_fmadd_ps(x, load_f16(k1 + i), a1);
    a2 = _mm256_fmadd_ps(x, load_f16(k2 + i), a2);
    a3 = _mm256_fmadd_ps(x, load_f16(k3 + i), a3);
  }
  float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
  for (; i < n; ++i) {
    const float x = _cvtsh_ss(q[i].bits);
    s0 += x * _cvtsh_ss(k0[i].bits);
    s1 += x * _cvtsh_ss(k1[i].bits);
    s2 += x * _cvtsh_ss(k2[i].bits);
    s3 += x * _cvtsh_ss(k3[i].bits);
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// One row against itself four times would give the same lane 0; a single
// accumulator does the same work in a quarter of the loads.
float dot_f16(const f16* a, const f16* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(load_f16(a + i), load_f16(b + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s += _cvtsh_ss(a[i].bits) * _cvtsh_ss(b[i].bits);
  return s;
}

void mad_f16(float* acc, const f16* v, float s, std::size_t n) {
  const __m256 sv = _mm256_set1_ps(s);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(sv, load_f16(v + i), _mm256_loadu_ps(acc + i)));
  for (; i < n; ++i) acc[i] += s * _cvtsh_ss(v[i].bits);
}

void expand_f16(float* dst, const f16* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load_f16(src + i));
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i].bits);
}

float softmax_row(float* x, float m, std::size_t n) {
  const __m256 mv = _mm256_set1_ps(m);
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp_vec(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float s = hsum(acc);
  for (; i < n; ++i) {
    x[i] = fast_exp(x[i] - m);
    s += x[i];
  }
  return s;
}

SimdOps make_table() {
  SimdOps t = portable::table();  // operations without an AVX2 form stay scalar
  t.name = "avx2";
  t.dot_f32 = dot_f32;
  t.dot_f16 = dot_f16;
  t.dot4_f32 = dot4_f32;
  t.dot4_f16 = dot4_f16;
  t.mad_f16 = mad_f16;
  t.expand_f16 = expand_f16;
  t.softmax_row = softmax_row;
  return t;
}

}  // namespace

const SimdOps& table() {
  static const SimdOps t = make_table();
  return t;
}

}  // namespace corrin_core::attention::simd::avx2
