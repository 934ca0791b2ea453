// AVX2 units of the repacked road (repack_x86.h). Compiled with -mavx2 -mfma
// -mf16c and reached only through matmul_unit when the kernel level is known.
//
// Integer parts: unsigned weight bytes times signed activation bytes with
// VPMADDUBSW into 16-bit pair sums, added in 16 bits while they cannot
// overflow (Q4K: eight pair sums of at most 2 x 15 x 128 each; Q6K: two of at
// most 2 x 63 x 128), then widened with VPMADDWD against ones. The sums are
// exact, and the float steps are the ones of the portable unit in the same
// order, one rounding each, so the results are the same bits.
//
// See simd.h for what such a file may call; records are read through their
// fields only.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cpu/simd/simd.h"
#include "quantized/repack_x86.h"

namespace tessra_core {
namespace {

SIMD_INLINE __m256i bcast4(const int8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

// Pins v in a register at this point. The integer sums are written in the
// order that keeps few registers live; left alone, the compiler reassociates
// them into trees that hold every product at once and spill.
#define PIN(v) __asm__("" : "+x"(v))

SIMD_INLINE __m256i load256(const void* p) {
  return _mm256_load_si256(static_cast<const __m256i*>(p));
}

// Lanes 8L .. 8L + 7 of a tile's f16 super-block scales, widened.
SIMD_INLINE __m256 load_f16x8(const f16* p) {
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// d times eight lanes' unsigned (or signed) byte levels: the exact products
// the portable unit forms.
SIMD_INLINE __m256 scale_u8x8(__m256 d, const uint8_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)));
}
SIMD_INLINE __m256 scale_i8x8(__m256 d, const int8_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)));
}

// Q4K. Word (group 2j + (w >> 1), half w & 1) holds positions 32j + 8w .. + 3
// in its low nibbles and 32j + 8w + 4 .. + 7 in its high nibbles.
//
// The float steps of sub-block j for unit row r on one lane half, sum holding
// the 16-bit partial sums of S and sc, mn that half's widened scales.
SIMD_INLINE __m256 q4k_float_steps(__m256 acc, __m256i sum, __m256 sc, __m256 mn, int j,
                                   const BlockQ8K* a, __m256i ones) {
  const float da = a->d;
  const int32_t B = a->bsums[2 * j] + a->bsums[2 * j + 1];
  const __m256 vda = _mm256_set1_ps(da);
  const __m256 vdb = _mm256_set1_ps(da * static_cast<float>(B));
  const __m256 S = _mm256_cvtepi32_ps(_mm256_madd_epi16(sum, ones));
  acc = _mm256_fmadd_ps(_mm256_mul_ps(vda, sc), S, acc);
  return _mm256_fnmadd_ps(mn, vdb, acc);
}

// One row: both lane halves per step, each activation broadcast once.
SIMD_INLINE void q4k_unit_1(const TileQ4K* tiles, const TileQ4K* end, const BlockQ8K* lhs,
                            std::size_t kb, float* dst) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ4K& t = tiles[s];
    const BlockQ8K* a = lhs + s;
    const __m256 vda = _mm256_set1_ps(a->d);
    // da x float(B) of the eight sub-blocks at once: B, the sum of two group
    // sums, is exact in 32 bits and in f32, and the product rounds once, as
    // in the portable unit.
    alignas(32) float dB[8];
    const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a->bsums));
    _mm256_store_ps(dB, _mm256_mul_ps(vda, _mm256_cvtepi32_ps(_mm256_madd_epi16(bsums, ones))));
    // One row does little work per byte: fetch the next tile ahead, spread
    // over the sub-blocks (the hardware prefetcher stops at page borders).
    // Past the group's last tile the next group follows, which the next task
    // of the chunk usually takes.
    const char* next =
        reinterpret_cast<const char*>(tiles + s + 1 < end ? tiles + s + 1 : tiles + s);
    constexpr int kLines = lines_per_step<TileQ4K>(8);
    const __m256 d0 = load_f16x8(t.d), d1 = load_f16x8(t.d + 8);
    const __m256 m0 = load_f16x8(t.dmin), m1 = load_f16x8(t.dmin + 8);
    for (int j = 0; j < 8; ++j) {
#pragma GCC unroll 6
      for (int l = 0; l < kLines; ++l) _mm_prefetch(next + 64 * (kLines * j + l), _MM_HINT_T0);
      const uint32_t* q = &t.qs[2 * j][0][0];  // 4 words x 16 lanes
      __m256i sum0, sum1;
#pragma GCC unroll 4
      for (int w = 0; w < 4; ++w) {
        const __m256i v0 = load256(q + 16 * w);
        const __m256i v1 = load256(q + 16 * w + 8);
        const int8_t* x = a->qs + 32 * j + 8 * w;
        const __m256i bl = bcast4(x);
        const __m256i bh = bcast4(x + 4);
        const __m256i p0 =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(v0, m4), bl),
                             _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v0, 4), m4), bh));
        const __m256i p1 =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(v1, m4), bl),
                             _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v1, 4), m4), bh));
        sum0 = w == 0 ? p0 : _mm256_add_epi16(sum0, p0);
        sum1 = w == 0 ? p1 : _mm256_add_epi16(sum1, p1);
        PIN(sum0);
        PIN(sum1);
      }
      const __m256 vdb = _mm256_broadcast_ss(&dB[j]);
      const __m256 S0 = _mm256_cvtepi32_ps(_mm256_madd_epi16(sum0, ones));
      const __m256 S1 = _mm256_cvtepi32_ps(_mm256_madd_epi16(sum1, ones));
      acc0 = _mm256_fmadd_ps(_mm256_mul_ps(vda, scale_u8x8(d0, t.sc[j])), S0, acc0);
      acc1 = _mm256_fmadd_ps(_mm256_mul_ps(vda, scale_u8x8(d1, t.sc[j] + 8)), S1, acc1);
      acc0 = _mm256_fnmadd_ps(scale_u8x8(m0, t.mn[j]), vdb, acc0);
      acc1 = _mm256_fnmadd_ps(scale_u8x8(m1, t.mn[j] + 8), vdb, acc1);
    }
  }
  _mm256_storeu_ps(dst, acc0);
  _mm256_storeu_ps(dst + 8, acc1);
}

// Several rows: one lane half at a time over a whole super-block, so that only
// that half's accumulators, sums and weights are live.
template <int R>
SIMD_INLINE void q4k_unit_rows(const TileQ4K* tiles, const BlockQ8K* lhs, std::size_t kb,
                               float* dst, std::size_t n) {
  __m256 acc[2][R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[0][r] = acc[1][r] = _mm256_setzero_ps();
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ4K& t = tiles[s];
    const BlockQ8K* a[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = lhs + r * kb + s;
#pragma GCC unroll 2
    for (int L = 0; L < 2; ++L) {
      __m256 accL[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) accL[r] = acc[L][r];
      const __m256 d = load_f16x8(t.d + 8 * L), dmin = load_f16x8(t.dmin + 8 * L);
      for (int j = 0; j < 8; ++j) {
        const uint32_t* q = &t.qs[2 * j][0][8 * L];
        __m256i sum[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) sum[r] = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int w = 0; w < 4; ++w) {
          const __m256i v = load256(q + 16 * w);
          const __m256i lo = _mm256_and_si256(v, m4);
          const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
#pragma GCC unroll 4
          for (int r = 0; r < R; ++r) {
            const int8_t* x = a[r]->qs + 32 * j + 8 * w;
            sum[r] = _mm256_add_epi16(sum[r],
                                      _mm256_add_epi16(_mm256_maddubs_epi16(lo, bcast4(x)),
                                                       _mm256_maddubs_epi16(hi, bcast4(x + 4))));
            PIN(sum[r]);
          }
        }
        const __m256 sc = scale_u8x8(d, t.sc[j] + 8 * L);
        const __m256 mn = scale_u8x8(dmin, t.mn[j] + 8 * L);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) accL[r] = q4k_float_steps(accL[r], sum[r], sc, mn, j, a[r], ones);
      }
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[L][r] = accL[r];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(dst + r * n, acc[0][r]);
    _mm256_storeu_ps(dst + r * n + 8, acc[1][r]);
  }
}

// Q6K. Word (group j, quarter q) holds the unsigned levels of positions
// 16j + 4q .. + 3. One lane half at a time over a whole super-block, as for
// Q4K.
template <int R>
SIMD_INLINE void q6k_unit(const TileQ6K* tiles, const TileQ6K* end, const BlockQ8K* lhs,
                          std::size_t kb, float* dst, std::size_t n) {
  __m256 acc[2][R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[0][r] = acc[1][r] = _mm256_setzero_ps();
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ6K& t = tiles[s];
    // One row: fetch the next tile ahead, as the Q4K row does.
    const char* next =
        reinterpret_cast<const char*>(tiles + s + 1 < end ? tiles + s + 1 : tiles + s);
    const BlockQ8K* a[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = lhs + r * kb + s;
#pragma GCC unroll 2
    for (int L = 0; L < 2; ++L) {
      __m256 accL[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) accL[r] = acc[L][r];
      const __m256 d = load_f16x8(t.d + 8 * L);
      for (int j = 0; j < 16; ++j) {
        if (R == 1 && L == 0) {
          constexpr int kLines = lines_per_step<TileQ6K>(16);
#pragma GCC unroll 5
          for (int l = 0; l < kLines; ++l)
            _mm_prefetch(next + 64 * (kLines * j + l), _MM_HINT_T0);
        }
        const uint32_t* q = &t.qs[j][0][8 * L];
        const __m256i w0 = load256(q);
        const __m256i w1 = load256(q + 16);
        const __m256i w2 = load256(q + 32);
        const __m256i w3 = load256(q + 48);
        const __m256 sc = scale_i8x8(d, t.scales[j] + 8 * L);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const int8_t* x = a[r]->qs + 16 * j;
          const __m256i p01 = _mm256_add_epi16(_mm256_maddubs_epi16(w0, bcast4(x)),
                                               _mm256_maddubs_epi16(w1, bcast4(x + 4)));
          const __m256i p23 = _mm256_add_epi16(_mm256_maddubs_epi16(w2, bcast4(x + 8)),
                                               _mm256_maddubs_epi16(w3, bcast4(x + 12)));
          __m256i S = _mm256_add_epi32(_mm256_madd_epi16(p01, ones),
                                       _mm256_madd_epi16(p23, ones));
          PIN(S);
          const float bias = 32.0f * static_cast<float>(a[r]->bsums[j]);
          const __m256 xv = _mm256_sub_ps(_mm256_cvtepi32_ps(S), _mm256_set1_ps(bias));
          const __m256 dsc = _mm256_mul_ps(_mm256_set1_ps(a[r]->d), sc);
          accL[r] = _mm256_fmadd_ps(dsc, xv, accL[r]);
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[L][r] = accL[r];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(dst + r * n, acc[0][r]);
    _mm256_storeu_ps(dst + r * n + 8, acc[1][r]);
  }
}

}  // namespace

namespace avx2 {

void repack_unit_q4k(const TileQ4K* tiles, const TileQ4K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n) {
  switch (rows) {
    case 1:
      return q4k_unit_1(tiles, tiles_end, lhs, kb, dst);
    case 2:
      return q4k_unit_rows<2>(tiles, lhs, kb, dst, n);
    case 3:
      return q4k_unit_rows<3>(tiles, lhs, kb, dst, n);
    case 4:
      return q4k_unit_rows<4>(tiles, lhs, kb, dst, n);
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

}  // namespace avx2

}  // namespace tessra_core
