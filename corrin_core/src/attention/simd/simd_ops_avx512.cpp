// AVX-512 forms of the attention routines (16 f32 lanes), with the three tile
// routines of the f16 prefill and decode kernels.
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its
// flow analysis then reports as (maybe) used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "attention/simd/simd_ops.h"

// Scalar tails widen through _cvtsh_ss, not the header's inline conversion:
// an inline function compiled here with wider instruction flags could be the
// copy the linker keeps for the whole program.

namespace corrin_core::attention::simd::avx512 {
namespace {

inline __m512 load_f16(const f16* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// 16 -> 8 -> 4 -> 2 -> 1 by halves.
inline float hsum(__m512 v) {
  __m256 x8 = _mm256_add_ps(_mm512_castps512_ps256(v),
                            _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(x8), _mm256_extractf128_ps(x8, 1));
  __m128 x2 = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));
  __m128 x1 = _mm_add_ss(x2, _mm_shuffle_ps(x2, x2, 1));
  return _mm_cvtss_f32(x1);
}

inline float hmax(__m512 v) {
  __m256 x8 = _mm256_max_ps(_mm512_castps512_ps256(v),
                            _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  __m128 x4 = _mm_max_ps(_mm256_castps256_ps128(x8), _mm256_extractf128_ps(x8, 1));
  __m128 x2 = _mm_max_ps(x4, _mm_movehl_ps(x4, x4));
  __m128 x1 = _mm_max_ss(x2, _mm_shuffle_ps(x2, x2, 1));
  return _mm_cvtss_f32(x1);
}

// e^d split as 2^n * y with n = round(d / ln 2) and y = e^(d - n ln 2) by a
// polynomial; d must already be clamped to [-87, 87].
inline __m512 exp_split(__m512 d, __m512& n) {
  n = _mm512_roundscale_ps(_mm512_mul_ps(d, _mm512_set1_ps(1.442695f)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), d);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(0.00021219444f), r);
  __m512 p = _mm512_set1_ps(0.0013920345f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.00833345f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.041665796f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666546f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  const __m512 y = _mm512_fmadd_ps(_mm512_mul_ps(r, r), p, r);
  return _mm512_add_ps(y, _mm512_set1_ps(1.0f));
}

inline __m512 exp_vec(__m512 d) {
  // Clamp bounds first: the instruction returns its second operand when
  // either is NaN, so a NaN argument stays NaN like the scalar form's.
  d = _mm512_min_ps(_mm512_set1_ps(87.0f), _mm512_max_ps(_mm512_set1_ps(-87.0f), d));
  __m512 n;
  const __m512 y = exp_split(d, n);
  const __m512i e = _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtps_epi32(n), 23),
                                     _mm512_set1_epi32(0x3F800000));
  return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

float dot_f32(const float* a, const float* b, std::size_t n) {
  __m512 acc = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot_f16(const f16* a, const f16* b, std::size_t n) {
  __m512 acc = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(load_f16(a + i), load_f16(b + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s += _cvtsh_ss(a[i].bits) * _cvtsh_ss(b[i].bits);
  return s;
}

void dot4_f32(const float* q, const float* k0, const float* k1, const float* k2, const float* k3,
              std::size_t n, float out[4]) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(q + i);
    a0 = _mm512_fmadd_ps(x, _mm512_loadu_ps(k0 + i), a0);
    a1 = _mm512_fmadd_ps(x, _mm512_loadu_ps(k1 + i), a1);
    a2 = _mm512_fmadd_ps(x, _mm512_loadu_ps(k2 + i), a2);
    a3 = _mm512_fmadd_ps(x, _mm512_loadu_ps(k3 + i), a3);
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
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = load_f16(q + i);
    a0 = _mm512_fmadd_ps(x, load_f16(k0 + i), a0);
    a1 = _mm512_fmadd_ps(x, load_f16(k1 + i), a1);
    a2 = _mm512_fmadd_ps(x, load_f16(k2 + i), a2);
    a3 = _mm512_fmadd_ps(x, load_f16(k3 + i), a3);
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

void mad_f32(float* acc, const float* v, float s, std::size_t n) {
  const __m512 sv = _mm512_set1_ps(s);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(acc + i, _mm512_fmadd_ps(sv, _mm512_loadu_ps(v + i), _mm512_loadu_ps(acc + i)));
  for (; i < n; ++i) acc[i] += s * v[i];
}

void mad_f16(float* acc, const f16* v, float s, std::size_t n) {
  const __m512 sv = _mm512_set1_ps(s);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(acc + i, _mm512_fmadd_ps(sv, load_f16(v + i), _mm512_loadu_ps(acc + i)));
  for (; i < n; ++i) acc[i] += s * _cvtsh_ss(v[i].bits);
}

float max_f32(const float* x, std::size_t n) {
  const float ninf = -std::numeric_limits<float>::infinity();
  __m512 acc = _mm512_set1_ps(ninf);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_max_ps(acc, _mm512_loadu_ps(x + i));
  float m = hmax(acc);
  for (; i < n; ++i)
    if (x[i] > m) m = x[i];
  return m;
}

void scale_f32(float* x, float s, std::size_t n) {
  const __m512 sv = _mm512_set1_ps(s);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), sv));
  for (; i < n; ++i) x[i] *= s;
}

void expand_f16(float* dst, const f16* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, load_f16(src + i));
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i].bits);
}

float softmax_row(float* x, float m, std::size_t n) {
  const __m512 mv = _mm512_set1_ps(m);
  __m512 acc = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 e = exp_vec(_mm512_sub_ps(_mm512_loadu_ps(x + i), mv));
    _mm512_storeu_ps(x + i, e);
    acc = _mm512_add_ps(acc, e);
  }
  if (i < n) {
    // The tail in one masked vector instead of one scalar call per value.
    const __mmask16 t = __mmask16((1u << (n - i)) - 1);
    const __m512 e = exp_vec(_mm512_sub_ps(_mm512_maskz_loadu_ps(t, x + i), mv));
    _mm512_mask_storeu_ps(x + i, t, e);
    acc = _mm512_mask_add_ps(acc, t, acc, e);
  }
  return hsum(acc);
}

void scale_narrow_f16(f16* dst, const float* src, float s, std::size_t n) {
  const __m512 sv = _mm512_set1_ps(s);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_cvtps_ph(_mm512_mul_ps(_mm512_loadu_ps(src + i), sv),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) dst[i].bits = _cvtss_sh(src[i] * s, _MM_FROUND_TO_NEAREST_INT);
}

// A register tile of R query rows by 16 keys; each score is a chain of fused
// multiply-adds in dimension order, scaled once at the end. R is a template
// argument so the accumulators stay in registers.
template <std::size_t R>
void score_block_rows(const float* q, std::size_t d, const float* kt, std::size_t ldk, float scale,
                      std::size_t n, float* s, std::size_t lds) {
  const __m512 sc = _mm512_set1_ps(scale);
  std::size_t c0 = 0;
  // Two column blocks at a time while both exist: twice the independent
  // multiply-add chains for one broadcast query value.
  for (; c0 + 16 < n; c0 += 32) {
    __m512 a[R], b[R];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) a[i] = b[i] = _mm512_setzero_ps();
    for (std::size_t t = 0; t < d; ++t) {
      const __m512 k0 = _mm512_loadu_ps(kt + t * ldk + c0);
      const __m512 k1 = _mm512_loadu_ps(kt + t * ldk + c0 + 16);
#pragma GCC unroll 8
      for (std::size_t i = 0; i < R; ++i) {
        const __m512 qv = _mm512_set1_ps(q[i * d + t]);
        a[i] = _mm512_fmadd_ps(qv, k0, a[i]);
        b[i] = _mm512_fmadd_ps(qv, k1, b[i]);
      }
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      _mm512_storeu_ps(s + i * lds + c0, _mm512_mul_ps(a[i], sc));
      _mm512_storeu_ps(s + i * lds + c0 + 16, _mm512_mul_ps(b[i], sc));
    }
  }
  for (; c0 < n; c0 += 16) {
    __m512 acc[R];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) acc[i] = _mm512_setzero_ps();
    for (std::size_t t = 0; t < d; ++t) {
      const __m512 kv = _mm512_loadu_ps(kt + t * ldk + c0);
#pragma GCC unroll 8
      for (std::size_t i = 0; i < R; ++i)
        acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(q[i * d + t]), kv, acc[i]);
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) _mm512_storeu_ps(s + i * lds + c0, _mm512_mul_ps(acc[i], sc));
  }
}

void score_block(const float* q, std::size_t rows, std::size_t d, const float* kt,
                 std::size_t ldk, float scale, std::size_t n, float* s, std::size_t lds) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
    case 1: return score_block_rows<1>(q, d, kt, ldk, scale, n, s, lds);
    case 2: return score_block_rows<2>(q, d, kt, ldk, scale, n, s, lds);
    case 3: return score_block_rows<3>(q, d, kt, ldk, scale, n, s, lds);
    case 4: return score_block_rows<4>(q, d, kt, ldk, scale, n, s, lds);
    case 5: return score_block_rows<5>(q, d, kt, ldk, scale, n, s, lds);
    case 6: return score_block_rows<6>(q, d, kt, ldk, scale, n, s, lds);
    case 7: return score_block_rows<7>(q, d, kt, ldk, scale, n, s, lds);
    default: return score_block_rows<8>(q, d, kt, ldk, scale, n, s, lds);
  }
}

// Transposes 16 rows of 16 floats in registers: pairs of rows interleaved at
// 32 bits, then at 64 bits, then 128-bit quarters exchanged in two rounds.
inline void transpose16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 2]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 1]), d = _mm512_castps_pd(t[4 * i + 3]);
    r[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
    r[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
    r[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(c, d));
    r[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(c, d));
  }
  // r[4i + c] holds, in quarter k, rows 4i..4i+3 of column 4k + c.
  __m512 out[16];
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m512 e = _mm512_shuffle_f32x4(r[c], r[4 + c], 0x88);
    const __m512 f = _mm512_shuffle_f32x4(r[c], r[4 + c], 0xdd);
    const __m512 g = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0x88);
    const __m512 h = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0xdd);
    out[c] = _mm512_shuffle_f32x4(e, g, 0x88);
    out[8 + c] = _mm512_shuffle_f32x4(e, g, 0xdd);
    out[4 + c] = _mm512_shuffle_f32x4(f, h, 0x88);
    out[12 + c] = _mm512_shuffle_f32x4(f, h, 0xdd);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = out[i];
}

void expand_transpose_f16(const f16* k, RowOffset key_row, std::size_t j0, std::size_t n,
                          std::size_t d, float* kt, std::size_t ldk) {
  for (std::size_t c0 = 0; c0 < n; c0 += 16) {
    const std::size_t keys = n - c0 < 16 ? n - c0 : 16;
    for (std::size_t t0 = 0; t0 < d; t0 += 16) {
      __m512 tile[16];
#pragma GCC unroll 16
      for (std::size_t i = 0; i < 16; ++i)
        tile[i] = i < keys ? load_f16(k + key_row(j0 + c0 + i) + t0) : _mm512_setzero_ps();
      transpose16(tile);
      const std::size_t dims = d - t0 < 16 ? d - t0 : 16;
      for (std::size_t tt = 0; tt < dims; ++tt) _mm512_storeu_ps(kt + (t0 + tt) * ldk + c0, tile[tt]);
    }
  }
}

// One 16-column chunk of up to R accumulator rows stays in registers while
// the keys stream past; each value chunk is widened once for all rows.
template <std::size_t R>
void pv_tile_rows(float* acc, std::size_t lda, std::size_t d, const f16* v, RowOffset value_row,
                  std::size_t j0, std::size_t j1, const float* p, std::size_t ldp) {
  std::size_t c = 0;
  // Two chunks at a time: twice the independent multiply-add chains.
  for (; c + 32 <= d; c += 32) {
    __m512 a[R], b[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      a[r] = _mm512_loadu_ps(acc + r * lda + c);
      b[r] = _mm512_loadu_ps(acc + r * lda + c + 16);
    }
    for (std::size_t j = j0; j < j1; ++j) {
      const f16* row = v + value_row(j) + c;
      const __m512 x = load_f16(row);
      const __m512 y = load_f16(row + 16);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r) {
        const __m512 w = _mm512_set1_ps(p[r * ldp + (j - j0)]);
        a[r] = _mm512_fmadd_ps(w, x, a[r]);
        b[r] = _mm512_fmadd_ps(w, y, b[r]);
      }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      _mm512_storeu_ps(acc + r * lda + c, a[r]);
      _mm512_storeu_ps(acc + r * lda + c + 16, b[r]);
    }
  }
  for (; c < d; c += 16) {
    __m512 a[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) a[r] = _mm512_loadu_ps(acc + r * lda + c);
    for (std::size_t j = j0; j < j1; ++j) {
      const __m512 x = load_f16(v + value_row(j) + c);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r)
        a[r] = _mm512_fmadd_ps(_mm512_set1_ps(p[r * ldp + (j - j0)]), x, a[r]);
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) _mm512_storeu_ps(acc + r * lda + c, a[r]);
  }
}

void pv_tile_f16(float* acc, std::size_t lda, std::size_t rows, std::size_t d, const f16* v,
                 RowOffset value_row, std::size_t j0, std::size_t j1, const float* p,
                 std::size_t ldp) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
    case 1: return pv_tile_rows<1>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 2: return pv_tile_rows<2>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 3: return pv_tile_rows<3>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 4: return pv_tile_rows<4>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 5: return pv_tile_rows<5>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 6: return pv_tile_rows<6>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 7: return pv_tile_rows<7>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    default: return pv_tile_rows<8>(acc, lda, d, v, value_row, j0, j1, p, ldp);
  }
}

// ---- decode group routines ----
// Up to 8 query rows that share one key-value head, against key and value
// rows read in place (no transposed copy). Lanes past d are masked off.

// GCC's vectoriser deletes __builtin_prefetch from the loops it handles (a
// loop of prefetches alone disappears), so the instruction is written out.
inline void prefetch_line(const char* p) { asm volatile("prefetcht0 %0" : : "m"(*p)); }

inline void prefetch_row(const PrefetchRows& pf, std::size_t i) {
  if (i >= pf.rows) return;
  const char* r = pf.base + i * pf.stride;
  std::size_t b = 0;
  // Four lines per step: a 128-value f16 row is one step.
  for (; b + 256 <= pf.row_bytes; b += 256) {
    prefetch_line(r + b);
    prefetch_line(r + b + 64);
    prefetch_line(r + b + 128);
    prefetch_line(r + b + 192);
  }
  for (; b < pf.row_bytes; b += 64) prefetch_line(r + b);
}

inline __mmask16 tail_mask(std::size_t d) {
  const std::size_t r = d % 16;
  return r == 0 ? __mmask16(0xFFFF) : __mmask16((1u << r) - 1);
}

inline __m512 load_row_chunk(const f16* p, __mmask16 m) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}
inline __m512 load_row_chunk(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }

// Two keys' 16-lane partial sums -> one vector: key a's 8-lane partials in
// the low half, key b's in the high half.
inline __m512 fold_pair(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
}

// Two folded pairs (keys 0, 1 and 2, 3) -> one vector whose quarter u holds
// four partial sums of key u.
inline __m512 fold_quad(__m512 f01, __m512 f23) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(f01, f23, 0x88), _mm512_shuffle_f32x4(f01, f23, 0xDD));
}

// Four folded quads (keys 4p .. 4p + 3 in quad p) -> the 16 key sums in key
// order.
inline __m512 reduce_quads(const __m512* g) {
  // 128-bit lane c: keys (c, 4 + c) resp. (8 + c, 12 + c), two partials each.
  __m512 h[2];
#pragma GCC unroll 2
  for (int p = 0; p < 2; ++p) {
    const __m512d a = _mm512_castps_pd(g[2 * p]), b = _mm512_castps_pd(g[2 * p + 1]);
    h[p] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)),
                         _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  // Lane c: keys c, 4 + c, 8 + c, 12 + c.
  const __m512 x = _mm512_add_ps(_mm512_shuffle_ps(h[0], h[1], 0x88), _mm512_shuffle_ps(h[0], h[1], 0xDD));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_ps(order, x);
}

inline __m512 load_row_chunk(const f16* p) { return load_f16(p); }
inline __m512 load_row_chunk(const float* p) { return _mm512_loadu_ps(p); }

// Scores of R rows: keys KP at a time (KP = 2 or 4), every chunk of those
// keys widened once and applied to all rows; the per-key lane sums are folded
// pairwise and reduced sixteen keys at a time.
template <std::size_t R, std::size_t KP, class E>
void score_rows_r(const float* q, std::size_t ldq, std::size_t d, const E* k, RowOffset key_row,
                  std::size_t j0, std::size_t n, float scale, float* s, std::size_t lds,
                  PrefetchRows pf) {
  const std::size_t full = d / 16;
  const bool has_tail = d % 16 != 0;
  const __mmask16 last = tail_mask(d);
  const __m512 sc = _mm512_set1_ps(scale);
  // Per row, the partial sums of the 16 keys folded into four quads; with
  // two keys per step the first pair of a quad waits in `pair`.
  alignas(64) float folded[R][4][16];
  __m512 pair[R];
  for (std::size_t c0 = 0; c0 < n; c0 += 16) {
    const std::size_t keys = n - c0 < 16 ? n - c0 : 16;
    for (std::size_t p = 0; p < 16; p += KP) {
      if (p >= keys) {
        if (p % 4 == 0 || p - 2 >= keys)
#pragma GCC unroll 8
          for (std::size_t i = 0; i < R; ++i) _mm512_store_ps(folded[i][p / 4], _mm512_setzero_ps());
        else
#pragma GCC unroll 8
          for (std::size_t i = 0; i < R; ++i)
            _mm512_store_ps(folded[i][p / 4], fold_quad(pair[i], _mm512_setzero_ps()));
        continue;
      }
      const E* kr[KP];
#pragma GCC unroll 4
      for (std::size_t u = 0; u < KP; ++u) {
        prefetch_row(pf, c0 + p + u);
        kr[u] = p + u < keys ? k + key_row(j0 + c0 + p + u) : k + key_row(j0 + c0 + p);
      }
      __m512 a[R][KP];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (std::size_t u = 0; u < KP; ++u) a[i][u] = _mm512_setzero_ps();
#pragma GCC unroll 8
      for (std::size_t c = 0; c < full; ++c) {
        __m512 x[KP];
#pragma GCC unroll 4
        for (std::size_t u = 0; u < KP; ++u) x[u] = load_row_chunk(kr[u] + 16 * c);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < R; ++i) {
          const __m512 qv = _mm512_loadu_ps(q + i * ldq + 16 * c);
#pragma GCC unroll 4
          for (std::size_t u = 0; u < KP; ++u) a[i][u] = _mm512_fmadd_ps(qv, x[u], a[i][u]);
        }
      }
      if (has_tail) {
        __m512 x[KP];
#pragma GCC unroll 4
        for (std::size_t u = 0; u < KP; ++u) x[u] = load_row_chunk(kr[u] + 16 * full, last);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < R; ++i) {
          const __m512 qv = _mm512_loadu_ps(q + i * ldq + 16 * full);
#pragma GCC unroll 4
          for (std::size_t u = 0; u < KP; ++u) a[i][u] = _mm512_fmadd_ps(qv, x[u], a[i][u]);
        }
      }
      if constexpr (KP == 4) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < R; ++i)
          _mm512_store_ps(folded[i][p / 4], fold_quad(fold_pair(a[i][0], a[i][1]), fold_pair(a[i][2], a[i][3])));
      } else if (p % 4 == 0) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < R; ++i) pair[i] = fold_pair(a[i][0], a[i][1]);
      } else {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < R; ++i)
          _mm512_store_ps(folded[i][p / 4], fold_quad(pair[i], fold_pair(a[i][0], a[i][1])));
      }
    }
    const __mmask16 out = keys == 16 ? __mmask16(0xFFFF) : __mmask16((1u << keys) - 1);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      __m512 g[4];
#pragma GCC unroll 4
      for (int p = 0; p < 4; ++p) g[p] = _mm512_load_ps(folded[i][p]);
      _mm512_mask_storeu_ps(s + i * lds + c0, out, _mm512_mul_ps(reduce_quads(g), sc));
    }
  }
}

template <class E>
void score_rows(const float* q, std::size_t ldq, std::size_t rows, std::size_t d, const E* k,
                RowOffset key_row, std::size_t j0, std::size_t n, float scale, float* s,
                std::size_t lds, PrefetchRows pf) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
    case 1: return score_rows_r<1, 4>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 2: return score_rows_r<2, 4>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 3: return score_rows_r<3, 4>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 4: return score_rows_r<4, 4>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 5: return score_rows_r<5, 4>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 6: return score_rows_r<6, 4>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    case 7: return score_rows_r<7, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
    default: return score_rows_r<8, 2>(q, ldq, d, k, key_row, j0, n, scale, s, lds, pf);
  }
}

// CW 16-column chunks of R accumulator rows stay in registers while the
// keys stream past; each value chunk is widened once for all rows.
template <std::size_t R, std::size_t CW, class E>
void pv_rows_r(float* acc, std::size_t lda, std::size_t d, const E* v, RowOffset value_row,
               std::size_t j0, std::size_t j1, const float* p, std::size_t ldp,
               PrefetchRows pf) {
  const std::size_t chunks = (d + 15) / 16;
  const __mmask16 last = tail_mask(d);
  for (std::size_t c = 0; c < chunks; c += CW) {
    __mmask16 m[CW];
#pragma GCC unroll 4
    for (std::size_t u = 0; u < CW; ++u)
      m[u] = c + u + 1 < chunks ? __mmask16(0xFFFF) : c + u + 1 == chunks ? last : __mmask16(0);
    const bool whole = m[CW - 1] == __mmask16(0xFFFF);
    __m512 a[R][CW];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (std::size_t u = 0; u < CW; ++u) a[r][u] = _mm512_maskz_loadu_ps(m[u], acc + r * lda + 16 * (c + u));
    // The key loop in four forms, so that neither the partial last chunk nor
    // the prefetch is decided per key.
    const auto keys = [&]<bool kWhole, bool kPrefetch>() {
      for (std::size_t j = j0; j < j1; ++j) {
        if constexpr (kPrefetch) prefetch_row(pf, j - j0);
        const E* row = v + value_row(j) + 16 * c;
        __m512 x[CW];
#pragma GCC unroll 4
        for (std::size_t u = 0; u < CW; ++u)
          x[u] = kWhole ? load_row_chunk(row + 16 * u) : load_row_chunk(row + 16 * u, m[u]);
        const float* w = p + (j - j0);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
          const __m512 wv = _mm512_set1_ps(w[r * ldp]);
#pragma GCC unroll 4
          for (std::size_t u = 0; u < CW; ++u) a[r][u] = _mm512_fmadd_ps(wv, x[u], a[r][u]);
        }
      }
    };
    const bool fetch = c == 0 && pf.rows > 0;
    if (whole) {
      if (fetch) keys.template operator()<true, true>();
      else keys.template operator()<true, false>();
    } else {
      if (fetch) keys.template operator()<false, true>();
      else keys.template operator()<false, false>();
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (std::size_t u = 0; u < CW; ++u) _mm512_mask_storeu_ps(acc + r * lda + 16 * (c + u), m[u], a[r][u]);
  }
}

template <class E>
void pv_rows(float* acc, std::size_t lda, std::size_t rows, std::size_t d, const E* v,
             RowOffset value_row, std::size_t j0, std::size_t j1, const float* p, std::size_t ldp,
             PrefetchRows pf) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
    case 1: return pv_rows_r<1, 4>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 2: return pv_rows_r<2, 4>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 3: return pv_rows_r<3, 4>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 4: return pv_rows_r<4, 4>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 5: return pv_rows_r<5, 4>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 6: return pv_rows_r<6, 4>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    case 7: return pv_rows_r<7, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
    default: return pv_rows_r<8, 2>(acc, lda, d, v, value_row, j0, j1, p, ldp, pf);
  }
}

// ---- fused decode routine ----
// Scores, online softmax and value sums of up to 8 query rows over blocks of
// kDecodeBlock keys. Scores are kept four keys by four rows to a vector
// (quarter r holds row r's scores of four consecutive keys; rows 4..7 in a
// second array), so four keys' sixteen-lane partial sums reduce mostly with
// in-lane shuffles and without a trip through memory, the softmax runs on
// whole vectors, and the value loop finds each weight at a fixed offset.
constexpr std::size_t kDecodeBlock = 64;

// Four keys' sixteen-lane partial sums of one row -> quarter Q holds the four
// keys' sums over quarter Q's lanes, key u in lane u.
inline __m512 fold_keys(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
  const auto pair = [](__m512 a, __m512 b) {
    const __m512d x = _mm512_castps_pd(a), y = _mm512_castps_pd(b);
    return _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(x, y)),
                         _mm512_castpd_ps(_mm512_unpackhi_pd(x, y)));
  };
  const __m512 t01 = pair(a0, a1), t23 = pair(a2, a3);
  return _mm512_add_ps(_mm512_shuffle_ps(t01, t23, 0x88), _mm512_shuffle_ps(t01, t23, 0xDD));
}

// Four rows' fold_keys results -> quarter r holds row r's four key sums.
inline __m512 merge_rows(__m512 u0, __m512 u1, __m512 u2, __m512 u3) {
  const __m512 v01 = _mm512_add_ps(_mm512_shuffle_f32x4(u0, u1, 0x44), _mm512_shuffle_f32x4(u0, u1, 0xEE));
  const __m512 v23 = _mm512_add_ps(_mm512_shuffle_f32x4(u2, u3, 0x44), _mm512_shuffle_f32x4(u2, u3, 0xEE));
  return _mm512_add_ps(_mm512_shuffle_f32x4(v01, v23, 0x88), _mm512_shuffle_f32x4(v01, v23, 0xDD));
}

// exp_vec for arguments at most 0 (a score less its row's maximum): no upper
// clamp, and 2^n applied by scaling instead of through the exponent bits.
inline __m512 exp_nonpositive(__m512 d) {
  d = _mm512_max_ps(_mm512_set1_ps(-87.0f), d);
  __m512 n;
  const __m512 y = exp_split(d, n);
  return _mm512_scalef_ps(y, n);
}

// Every lane becomes the maximum (sum) of its quarter's four lanes.
inline __m512 lane_max(__m512 x) {
  x = _mm512_max_ps(x, _mm512_permute_ps(x, 0x4E));
  return _mm512_max_ps(x, _mm512_permute_ps(x, 0xB1));
}
inline __m512 lane_sum(__m512 x) {
  x = _mm512_add_ps(x, _mm512_permute_ps(x, 0x4E));
  return _mm512_add_ps(x, _mm512_permute_ps(x, 0xB1));
}

// Scores of NA rows (into sa) and NB rows (into sb) for keys j0 .. j0 + n - 1,
// n <= kDecodeBlock, in the four-by-four layout; keys past n score negative
// infinity. qa and qb hold the rows' query values, ldq apart. NA + NB <= 6
// keeps the 4 * (NA + NB) accumulators in registers.
template <std::size_t NA, std::size_t NB, class E>
void decode_scores(const float* qa, const float* qb, std::size_t ldq, std::size_t d, const E* k,
                   RowOffset key_row, std::size_t j0, std::size_t n, float scale, float* sa,
                   float* sb, PrefetchRows pf) {
  constexpr std::size_t R = NA + NB;
  const std::size_t chunks = d / 16;
  const __m512 sc = _mm512_set1_ps(scale);
  const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  const float* qr[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) qr[i] = i < NA ? qa + i * ldq : qb + (i - NA) * ldq;
  for (std::size_t p = 0; p < n; p += 4) {
    const E* kr[4];
#pragma GCC unroll 4
    for (std::size_t u = 0; u < 4; ++u) {
      kr[u] = k + key_row(j0 + (p + u < n ? p + u : p));
      prefetch_row(pf, p + u);
    }
    __m512 a[R][4];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i)
#pragma GCC unroll 4
      for (std::size_t u = 0; u < 4; ++u) a[i][u] = _mm512_setzero_ps();
    for (std::size_t c = 0; c < chunks; ++c) {
      __m512 x[4];
#pragma GCC unroll 4
      for (std::size_t u = 0; u < 4; ++u) x[u] = load_row_chunk(kr[u] + 16 * c);
#pragma GCC unroll 8
      for (std::size_t i = 0; i < R; ++i) {
        const __m512 qv = _mm512_loadu_ps(qr[i] + 16 * c);
#pragma GCC unroll 4
        for (std::size_t u = 0; u < 4; ++u) a[i][u] = _mm512_fmadd_ps(qv, x[u], a[i][u]);
      }
    }
    __m512 f[8];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) f[i] = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i)
      f[i < NA ? i : 4 + i - NA] = fold_keys(a[i][0], a[i][1], a[i][2], a[i][3]);
    const unsigned nib = n - p >= 4 ? 0xFu : (1u << (n - p)) - 1;
    const __mmask16 valid = __mmask16(nib * 0x1111u);
    if constexpr (NA > 0)
      _mm512_store_ps(sa + 4 * p, _mm512_mask_mul_ps(ninf, valid, merge_rows(f[0], f[1], f[2], f[3]), sc));
    if constexpr (NB > 0)
      _mm512_store_ps(sb + 4 * p, _mm512_mask_mul_ps(ninf, valid, merge_rows(f[4], f[5], f[6], f[7]), sc));
  }
}

// The block's softmax on one four-by-four score array of n keys (rounded up
// to whole vectors): raises the four rows' running maxima m[0..3], turns the
// scores into weights, and returns the factors (lanes 0..3) that rescale the
// rows' earlier sums; l[0..3] becomes l * factor + the block's sum.
inline __m128 block_softmax(float* s, std::size_t n, float* m, float* l) {
  const std::size_t vecs = (n + 3) / 4;
  const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  // Lane 4r + i <- element r of a four-element vector, and back.
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512i gather = _mm512_setr_epi32(0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12);
  __m512 mx = ninf;
  for (std::size_t i = 0; i < vecs; ++i) mx = _mm512_max_ps(mx, _mm512_load_ps(s + 16 * i));
  const __m512 old_m = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_loadu_ps(m)));
  const __m512 new_m = _mm512_max_ps(lane_max(mx), old_m);
  __m512 sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < vecs; ++i) {
    const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_load_ps(s + 16 * i), new_m));
    _mm512_store_ps(s + 16 * i, e);
    sum = _mm512_add_ps(sum, e);
  }
  // A row without earlier keys (maximum still negative infinity) has nothing
  // to rescale.
  const __mmask16 had = _mm512_cmp_ps_mask(old_m, ninf, _CMP_NEQ_OQ);
  const __m512 alpha = _mm512_maskz_mov_ps(had, exp_nonpositive(_mm512_sub_ps(old_m, new_m)));
  const __m128 a4 = _mm512_castps512_ps128(_mm512_permutexvar_ps(gather, alpha));
  const __m128 bl = _mm512_castps512_ps128(_mm512_permutexvar_ps(gather, lane_sum(sum)));
  _mm_storeu_ps(l, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(l), a4), bl));
  _mm_storeu_ps(m, _mm512_castps512_ps128(_mm512_permutexvar_ps(gather, new_m)));
  return a4;
}

// acc rows (lda apart) scaled by alpha[r], then += the weighted value rows of
// keys j0 .. j0 + n - 1, CW 16-column chunks from chunk c; the weights in the
// four-by-four layout, rows 0..3 in wa, 4..7 in wb.
template <std::size_t R, std::size_t CW, class E>
void decode_values(float* acc, std::size_t lda, std::size_t c, const E* v, RowOffset value_row,
                   std::size_t j0, std::size_t n, const float* wa, const float* wb,
                   const float* alpha, PrefetchRows pf) {
  __m512 a[R][CW];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    const __m512 al = _mm512_set1_ps(alpha[r]);
#pragma GCC unroll 4
    for (std::size_t u = 0; u < CW; ++u) a[r][u] = _mm512_mul_ps(_mm512_loadu_ps(acc + r * lda + 16 * (c + u)), al);
  }
  for (std::size_t j = 0; j < n; ++j) {
    prefetch_row(pf, j);
    const E* row = v + value_row(j0 + j) + 16 * c;
    __m512 x[CW];
#pragma GCC unroll 4
    for (std::size_t u = 0; u < CW; ++u) x[u] = load_row_chunk(row + 16 * u);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const std::size_t at = 16 * (j / 4) + j % 4 + 4 * (r % 4);
      const __m512 w = _mm512_set1_ps(r < 4 ? wa[at] : wb[at]);
#pragma GCC unroll 4
      for (std::size_t u = 0; u < CW; ++u) a[r][u] = _mm512_fmadd_ps(w, x[u], a[r][u]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (std::size_t u = 0; u < CW; ++u) _mm512_storeu_ps(acc + r * lda + 16 * (c + u), a[r][u]);
}

template <std::size_t R, class E>
void decode_rows_r(const float* q, std::size_t ldq, std::size_t d, const E* k, RowOffset key_row,
                   const E* v, RowOffset value_row, std::size_t j0, std::size_t j1, float scale,
                   float* acc, std::size_t lda, float* m, float* l) {
  constexpr std::size_t NA = R < 4 ? R : 4, NB = R - NA;
  alignas(64) float sa[4 * kDecodeBlock], sb[4 * kDecodeBlock];
  alignas(16) float ms[8], ls[8], alpha[8];
  for (std::size_t r = 0; r < 8; ++r) {
    ms[r] = r < R ? m[r] : 0.0f;
    ls[r] = r < R ? l[r] : 0.0f;
  }
  const std::size_t chunks = d / 16;
  // R = 6 scores in one pass; 7 and 8 rows in two (the accumulators of more
  // than six rows do not fit the registers).
  constexpr bool one_pass = R <= 6;
  // Rows stream in one phase ahead of their use: a block's value rows while
  // its keys are scored, the next block's key rows during the first value
  // pass. Memory reaches one core fast enough only with many lines in
  // flight, and the hardware's streams stop at every page.
  const auto rows_at = [&](const E* base, RowOffset row, std::size_t j, std::size_t count) {
    return PrefetchRows{reinterpret_cast<const char*>(base + row(j)), row.step * sizeof(E), count,
                        d * sizeof(E)};
  };
  for (std::size_t b0 = j0; b0 < j1; b0 += kDecodeBlock) {
    const std::size_t n = j1 - b0 < kDecodeBlock ? j1 - b0 : kDecodeBlock;
    const std::size_t b1 = b0 + n;
    const PrefetchRows values_pf = rows_at(v, value_row, b0, n);
    const PrefetchRows keys_pf = rows_at(k, key_row, b1, j1 - b1 < kDecodeBlock ? j1 - b1 : kDecodeBlock);
    if constexpr (one_pass) {
      decode_scores<NA, NB>(q, q + NA * ldq, ldq, d, k, key_row, b0, n, scale, sa, sb, values_pf);
    } else {
      decode_scores<NA, 0>(q, q, ldq, d, k, key_row, b0, n, scale, sa, sb, values_pf);
      decode_scores<0, NB>(q, q + NA * ldq, ldq, d, k, key_row, b0, n, scale, sa, sb, PrefetchRows{});
    }
    _mm_store_ps(alpha, block_softmax(sa, n, ms, ls));
    if constexpr (NB > 0) _mm_store_ps(alpha + 4, block_softmax(sb, n, ms + 4, ls + 4));
    std::size_t c = 0;
    for (; c + 4 <= chunks; c += 4)
      decode_values<R, 4>(acc, lda, c, v, value_row, b0, n, sa, sb, alpha, c == 0 ? keys_pf : PrefetchRows{});
    if (chunks - c >= 2) {
      decode_values<R, 2>(acc, lda, c, v, value_row, b0, n, sa, sb, alpha, c == 0 ? keys_pf : PrefetchRows{});
      c += 2;
    }
    if (c < chunks) decode_values<R, 1>(acc, lda, c, v, value_row, b0, n, sa, sb, alpha, c == 0 ? keys_pf : PrefetchRows{});
  }
  for (std::size_t r = 0; r < R; ++r) {
    m[r] = ms[r];
    l[r] = ls[r];
  }
}

template <class E>
void decode_rows(const float* q, std::size_t ldq, std::size_t rows, std::size_t d, const E* k,
                 RowOffset key_row, const E* v, RowOffset value_row, std::size_t j0,
                 std::size_t j1, float scale, float* acc, std::size_t lda, float* m, float* l) {
  switch (rows < 8 ? rows : 8) {
    case 0: return;
#define CORRIN_DECODE_ROWS(R) \
    case R: return decode_rows_r<R>(q, ldq, d, k, key_row, v, value_row, j0, j1, scale, acc, lda, m, l);
    CORRIN_DECODE_ROWS(1)
    CORRIN_DECODE_ROWS(2)
    CORRIN_DECODE_ROWS(3)
    CORRIN_DECODE_ROWS(4)
    CORRIN_DECODE_ROWS(5)
    CORRIN_DECODE_ROWS(6)
    CORRIN_DECODE_ROWS(7)
    default: return decode_rows_r<8>(q, ldq, d, k, key_row, v, value_row, j0, j1, scale, acc, lda, m, l);
#undef CORRIN_DECODE_ROWS
  }
}

SimdOps make_table() {
  SimdOps t{};
  t.name = "avx512";
  t.dot_f32 = dot_f32;
  t.dot_f16 = dot_f16;
  t.dot4_f32 = dot4_f32;
  t.dot4_f16 = dot4_f16;
  t.mad_f32 = mad_f32;
  t.mad_f16 = mad_f16;
  t.max_f32 = max_f32;
  t.scale_f32 = scale_f32;
  t.expand_f16 = expand_f16;
  t.softmax_row = softmax_row;
  t.scale_narrow_f16 = scale_narrow_f16;
  t.score_block = score_block;
  t.expand_transpose_f16 = expand_transpose_f16;
  t.pv_tile_f16 = pv_tile_f16;
  t.score_rows_f16 = score_rows<f16>;
  t.score_rows_f32 = score_rows<float>;
  t.pv_rows_f16 = pv_rows<f16>;
  t.pv_rows_f32 = pv_rows<float>;
  t.decode_rows_f16 = decode_rows<f16>;
  t.decode_rows_f32 = decode_rows<float>;
  return t;
}

}  // namespace

const SimdOps& table() {
  static const SimdOps t = make_table();
  return t;
}

}  // namespace corrin_core::attention::simd::avx512
