// AVX-512 VNNI units of the repacked road (repack_x86.h). Compiled with the
// AVX-512 flags plus VNNI (below) and reached only through matmul_unit when
// the kernel level is Avx512Vnni.
//
// A tile's word of lane i holds four weight bytes of lane i, so one 512-bit
// load covers all sixteen lanes and VPDPBUSD adds the four unsigned-by-signed
// byte products of each lane into its 32-bit sum: the integer sums are exact
// as in the AVX2 unit, and the float steps are the portable unit's in the
// same order, one rounding each, so every unit gives the same bits.
//
// See simd.h for what such a file may call; records are read through their
// fields only.
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its
// flow analysis then reports as maybe used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cpu/simd/simd.h"
#include "quantized/repack_x86.h"

#pragma GCC target("avx512vnni")

namespace tessra_core {
namespace {

inline __m512i bcast4(const int8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

inline __m512i load512(const void* p) { return _mm512_load_si512(p); }

// The sixteen lanes' f16 super-block scales, widened.
inline __m512 load_f16x16(const f16* p) {
  return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}

// d times the sixteen lanes' unsigned (or signed) byte levels: the exact
// products the portable unit forms.
inline __m512 scale_u8x16(__m512 d, const uint8_t* p) {
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  return _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(v)));
}
inline __m512 scale_i8x16(__m512 d, const int8_t* p) {
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  return _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(v)));
}

// Q4K, rows 1..4 (R) of one column group: the sixteen lanes at once.
template <int R>
inline void q4k_unit(const TileQ4K* tiles, const TileQ4K* end, const BlockQ8K* lhs,
                     std::size_t kb, float* dst, std::size_t n) {
  __m512 acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ4K& t = tiles[s];
    const BlockQ8K* a[R];
    __m512 vda[R];
    float dB[R][8];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      a[r] = lhs + r * kb + s;
      vda[r] = _mm512_set1_ps(a[r]->d);
      // da x float(B), B the sum of the sub-block's two group sums (exact).
      for (int j = 0; j < 8; ++j) {
        const int32_t B = a[r]->bsums[2 * j] + a[r]->bsums[2 * j + 1];
        dB[r][j] = a[r]->d * static_cast<float>(B);
      }
    }
    // Few rows do little work per byte: fetch the next tile ahead, spread
    // over the sub-blocks (the hardware prefetcher stops at page borders).
    const char* next =
        reinterpret_cast<const char*>(tiles + s + 1 < end ? tiles + s + 1 : tiles + s);
    constexpr int kLines = lines_per_step<TileQ4K>(8);
    const __m512 d = load_f16x16(t.d);
    const __m512 dmin = load_f16x16(t.dmin);
    for (int j = 0; j < 8; ++j) {
      if (R <= 2) {
#pragma GCC unroll 6
        for (int l = 0; l < kLines; ++l) _mm_prefetch(next + 64 * (kLines * j + l), _MM_HINT_T0);
      }
      const uint32_t* q = &t.qs[2 * j][0][0];  // 4 words x 16 lanes
      __m512i sum[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) sum[r] = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int w = 0; w < 4; ++w) {
        const __m512i v = load512(q + 16 * w);
        const __m512i lo = _mm512_and_si512(v, m4);
        const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const int8_t* x = a[r]->qs + 32 * j + 8 * w;
          sum[r] = _mm512_dpbusd_epi32(sum[r], lo, bcast4(x));
          sum[r] = _mm512_dpbusd_epi32(sum[r], hi, bcast4(x + 4));
        }
      }
      const __m512 sc = scale_u8x16(d, t.sc[j]);
      const __m512 mn = scale_u8x16(dmin, t.mn[j]);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m512 S = _mm512_cvtepi32_ps(sum[r]);
        acc[r] = _mm512_fmadd_ps(_mm512_mul_ps(vda[r], sc), S, acc[r]);
        acc[r] = _mm512_fnmadd_ps(mn, _mm512_set1_ps(dB[r][j]), acc[r]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(dst + r * n, acc[r]);
}

// Q6K. Word (group j, quarter q) holds the unsigned levels of positions
// 16j + 4q .. + 3.
template <int R>
inline void q6k_unit(const TileQ6K* tiles, const TileQ6K* end, const BlockQ8K* lhs,
                     std::size_t kb, float* dst, std::size_t n) {
  __m512 acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ6K& t = tiles[s];
    const char* next =
        reinterpret_cast<const char*>(tiles + s + 1 < end ? tiles + s + 1 : tiles + s);
    const BlockQ8K* a[R];
    __m512 vd[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      a[r] = lhs + r * kb + s;
      vd[r] = _mm512_set1_ps(a[r]->d);
    }
    constexpr int kLines = lines_per_step<TileQ6K>(16);
    const __m512 d = load_f16x16(t.d);
    for (int j = 0; j < 16; ++j) {
      if (R <= 2) {
#pragma GCC unroll 5
        for (int l = 0; l < kLines; ++l) _mm_prefetch(next + 64 * (kLines * j + l), _MM_HINT_T0);
      }
      const __m512i w0 = load512(&t.qs[j][0][0]);
      const __m512i w1 = load512(&t.qs[j][1][0]);
      const __m512i w2 = load512(&t.qs[j][2][0]);
      const __m512i w3 = load512(&t.qs[j][3][0]);
      const __m512 sc = scale_i8x16(d, t.scales[j]);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const int8_t* x = a[r]->qs + 16 * j;
        __m512i S = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w0, bcast4(x));
        S = _mm512_dpbusd_epi32(S, w1, bcast4(x + 4));
        S = _mm512_dpbusd_epi32(S, w2, bcast4(x + 8));
        S = _mm512_dpbusd_epi32(S, w3, bcast4(x + 12));
        const float bias = 32.0f * static_cast<float>(a[r]->bsums[j]);
        const __m512 xv = _mm512_sub_ps(_mm512_cvtepi32_ps(S), _mm512_set1_ps(bias));
        acc[r] = _mm512_fmadd_ps(_mm512_mul_ps(vd[r], sc), xv, acc[r]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(dst + r * n, acc[r]);
}

}  // namespace

namespace avx512vnni {

void repack_unit_q4k(const TileQ4K* tiles, const TileQ4K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n) {
  switch (rows) {
    case 1:
      return q4k_unit<1>(tiles, tiles_end, lhs, kb, dst, n);
    case 2:
      return q4k_unit<2>(tiles, tiles_end, lhs, kb, dst, n);
    case 3:
      return q4k_unit<3>(tiles, tiles_end, lhs, kb, dst, n);
    case 4:
      return q4k_unit<4>(tiles, tiles_end, lhs, kb, dst, n);
    default:
      return;
  }
}

void repack_unit_q6k(const TileQ6K* tiles, const TileQ6K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n) {
  switch (rows) {
    case 1:
      return q6k_unit<1>(tiles, tiles_end, lhs, kb, dst, n);
    case 2:
      return q6k_unit<2>(tiles, tiles_end, lhs, kb, dst, n);
    case 3:
      return q6k_unit<3>(tiles, tiles_end, lhs, kb, dst, n);
    case 4:
      return q6k_unit<4>(tiles, tiles_end, lhs, kb, dst, n);
    default:
      return;
  }
}

}  // namespace avx512vnni

}  // namespace tessra_core
