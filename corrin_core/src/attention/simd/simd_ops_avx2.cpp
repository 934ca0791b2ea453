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

void scale_narrow_f16(f16* dst, const float* src, float s, std::size_t n) {
  const __m256 sv = _mm256_set1_ps(s);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_mul_ps(_mm256_loadu_ps(src + i), sv),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) dst[i].bits = _cvtss_sh(src[i] * s, _MM_FROUND_TO_NEAREST_INT);
}

// ---- decode group routines ----
// Up to 8 query rows that share one key-value head, against key and value
// rows read in place. A partial last vector of a row is read through a
// zero-padded copy and written through a lane mask.

// GCC's vectoriser deletes __builtin_prefetch from the loops it handles, so
// the instruction is written out.
inline void prefetch_line(const char* p) { asm volatile("prefetcht0 %0" : : "m"(*p)); }

inline void prefetch_row(const PrefetchRows& pf, std::size_t i) {
  if (i >= pf.rows) return;
  const char* r = pf.base + i * pf.stride;
  for (std::size_t b = 0; b < pf.row_bytes; b += 64) prefetch_line(r + b);
}

inline __m256 load_chunk(const f16* p) { return load_f16(p); }
inline __m256 load_chunk(const float* p) { return _mm256_loadu_ps(p); }

// The first `cnt` (0 to 8) elements, zeros after them.
template <class E>
inline __m256 load_chunk(const E* p, std::size_t cnt) {
  if (cnt >= 8) return load_chunk(p);
  alignas(32) E tmp[8] = {};
  for (std::size_t i = 0; i < cnt; ++i) tmp[i] = p[i];
  return load_chunk(static_cast<const E*>(tmp));
}

inline __m256i lane_mask(std::size_t cnt) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(cnt < 8 ? cnt : 8)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight keys' 8-lane partial sums -> the eight sums in key order.
inline __m256 reduce8(const __m256* r) {
  __m256 f[4];
  #pragma GCC unroll 8
  for (int p = 0; p < 4; ++p)
    f[p] = _mm256_add_ps(_mm256_permute2f128_ps(r[2 * p], r[2 * p + 1], 0x20),
                         _mm256_permute2f128_ps(r[2 * p], r[2 * p + 1], 0x31));
  // Low half: keys 0, 2, 4, 6; high half: keys 1, 3, 5, 7.
  const __m256 x = _mm256_hadd_ps(_mm256_hadd_ps(f[0], f[1]), _mm256_hadd_ps(f[2], f[3]));
  return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <std::size_t R, std::size_t KP, class E>
void score_rows_r(const float* q, std::size_t ldq, std::size_t d, const E* k, RowOffset key_row,
                  std::size_t j0, std::size_t n, float scale, float* s, std::size_t lds,
                  const PrefetchRows& pf) {
  const std::size_t full = d / 8, tail = d % 8;
  const __m256 sc = _mm256_set1_ps(scale);
  alignas(32) float raw[R][8][8];
  for (std::size_t c0 = 0; c0 < n; c0 += 8) {
    const std::size_t keys = n - c0 < 8 ? n - c0 : 8;
    for (std::size_t p = 0; p < 8; p += KP) {
      const E* kr[KP];
      #pragma GCC unroll 8
      for (std::size_t u = 0; u < KP; ++u) {
        prefetch_row(pf, c0 + p + u);
        kr[u] = k + key_row(j0 + c0 + (p + u < keys ? p + u : 0));
      }
      __m256 a[R][KP];
      #pragma GCC unroll 8
      for (std::size_t i = 0; i < R; ++i)
        #pragma GCC unroll 8
        for (std::size_t u = 0; u < KP; ++u) a[i][u] = _mm256_setzero_ps();
      if (p < keys) {
        for (std::size_t c = 0; c < full; ++c) {
          __m256 x[KP];
          #pragma GCC unroll 8
          for (std::size_t u = 0; u < KP; ++u) x[u] = load_chunk(kr[u] + 8 * c);
          #pragma GCC unroll 8
          for (std::size_t i = 0; i < R; ++i) {
            const __m256 qv = _mm256_loadu_ps(q + i * ldq + 8 * c);
            #pragma GCC unroll 8
            for (std::size_t u = 0; u < KP; ++u) a[i][u] = _mm256_fmadd_ps(qv, x[u], a[i][u]);
          }
        }
        if (tail != 0) {
          __m256 x[KP];
          #pragma GCC unroll 8
          for (std::size_t u = 0; u < KP; ++u) x[u] = load_chunk(kr[u] + 8 * full, tail);
          #pragma GCC unroll 8
          for (std::size_t i = 0; i < R; ++i) {
            const __m256 qv = _mm256_loadu_ps(q + i * ldq + 8 * full);
            #pragma GCC unroll 8
            for (std::size_t u = 0; u < KP; ++u) a[i][u] = _mm256_fmadd_ps(qv, x[u], a[i][u]);
          }
        }
      }
      #pragma GCC unroll 8
      for (std::size_t i = 0; i < R; ++i)
        #pragma GCC unroll 8
        for (std::size_t u = 0; u < KP; ++u) _mm256_store_ps(raw[i][p + u], a[i][u]);
    }
    const __m256i out = lane_mask(keys);
    #pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      __m256 r[8];
      #pragma GCC unroll 8
      for (int u = 0; u < 8; ++u) r[u] = _mm256_load_ps(raw[i][u]);
      _mm256_maskstore_ps(s + i * lds + c0, out, _mm256_mul_ps(reduce8(r), sc));
    }
  }
}

template <class E>
void score_rows(const float* q, std::size_t ldq, std::size_t rows, std::size_t d, const E* k,
                RowOffset key_row, std::size_t j0, std::size_t n, float scale, float* s,
                std::size_t lds, PrefetchRows pf) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
    case 1: return score_rows_r<1, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 2: return score_rows_r<2, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 3: return score_rows_r<3, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 4: return score_rows_r<4, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 5: return score_rows_r<5, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 6: return score_rows_r<6, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 7: return score_rows_r<7, 1>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    default: return score_rows_r<8, 1>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
  }
}

// CW 8-column chunks of R accumulator rows stay in registers while the keys
// stream past; each value chunk is widened once for all rows.
template <std::size_t R, std::size_t CW, class E>
void pv_rows_r(float* acc, std::size_t lda, std::size_t d, const E* v, RowOffset value_row,
               std::size_t j0, std::size_t j1, const float* p, std::size_t ldp,
               const PrefetchRows& pf) {
  for (std::size_t c = 0; c < d; c += 8 * CW) {
    std::size_t cnt[CW];
    __m256i m[CW];
    #pragma GCC unroll 8
    for (std::size_t u = 0; u < CW; ++u) {
      const std::size_t at = c + 8 * u;
      cnt[u] = at >= d ? 0 : (d - at < 8 ? d - at : 8);
      m[u] = lane_mask(cnt[u]);
    }
    const bool whole = cnt[CW - 1] == 8;
    __m256 a[R][CW];
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r)
      #pragma GCC unroll 8
      for (std::size_t u = 0; u < CW; ++u) a[r][u] = _mm256_maskload_ps(acc + r * lda + c + 8 * u, m[u]);
    for (std::size_t j = j0; j < j1; ++j) {
      if (c == 0) prefetch_row(pf, j - j0);
      const E* row = v + value_row(j) + c;
      __m256 x[CW];
      #pragma GCC unroll 8
      for (std::size_t u = 0; u < CW; ++u)
        x[u] = whole ? load_chunk(row + 8 * u) : load_chunk(row + 8 * u, cnt[u]);
      const float* w = p + (j - j0);
      #pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r) {
        const __m256 wv = _mm256_broadcast_ss(w + r * ldp);
        #pragma GCC unroll 8
        for (std::size_t u = 0; u < CW; ++u) a[r][u] = _mm256_fmadd_ps(wv, x[u], a[r][u]);
      }
    }
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r)
      #pragma GCC unroll 8
      for (std::size_t u = 0; u < CW; ++u) _mm256_maskstore_ps(acc + r * lda + c + 8 * u, m[u], a[r][u]);
  }
}

template <class E>
void pv_rows(float* acc, std::size_t lda, std::size_t rows, std::size_t d, const E* v,
             RowOffset value_row, std::size_t j0, std::size_t j1, const float* p, std::size_t ldp,
             PrefetchRows pf) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
    case 1: return pv_rows_r<1, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 2: return pv_rows_r<2, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 3: return pv_rows_r<3, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 4: return pv_rows_r<4, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 5: return pv_rows_r<5, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 6: return pv_rows_r<6, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 7: return pv_rows_r<7, 1>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    default: return pv_rows_r<8, 1>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
  }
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
  t.scale_narrow_f16 = scale_narrow_f16;
  t.score_rows_f16 = score_rows<f16>;
  t.score_rows_f32 = score_rows<float>;
  t.pv_rows_f16 = pv_rows<f16>;
  t.pv_rows_f32 = pv_rows<float>;
  return t;
}

}  // namespace

const SimdOps& table() {
  static const SimdOps t = make_table();
  return t;
}

}  // namespace corrin_core::attention::simd::avx2
