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

inline __m512 exp_vec(__m512 d) {
  d = _mm512_min_ps(_mm512_max_ps(d, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(87.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(d, _mm512_set1_ps(1.442695f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), d);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(0.00021219444f), r);
  __m512 p = _mm512_set1_ps(0.0013920345f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.00833345f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.041665796f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666546f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  __m512 y = _mm512_fmadd_ps(_mm512_mul_ps(r, r), p, r);
  y = _mm512_add_ps(y, _mm512_set1_ps(1.0f));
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
  float s = hsum(acc);
  for (; i < n; ++i) {
    x[i] = fast_exp(x[i] - m);
    s += x[i];
  }
  return s;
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
  switch (rows < 4 ? rows : 4) {
    case 0: return;
    case 1: return pv_tile_rows<1>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 2: return pv_tile_rows<2>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    case 3: return pv_tile_rows<3>(acc, lda, d, v, value_row, j0, j1, p, ldp);
    default: return pv_tile_rows<4>(acc, lda, d, v, value_row, j0, j1, p, ldp);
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
  t.score_block = score_block;
  t.expand_transpose_f16 = expand_transpose_f16;
  t.pv_tile_f16 = pv_tile_f16;
  return t;
}

}  // namespace

const SimdOps& table() {
  static const SimdOps t = make_table();
  return t;
}

}  // namespace corrin_core::attention::simd::avx512
