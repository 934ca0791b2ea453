// AVX2 builds of the block dot products (k_quants_avx2.h). Reached only
// through the kernel table of the block formats (k_quants.cpp); see simd.h for
// what such a file may call. Records are read through their fields only.
#include "quantized/k_quants_avx2.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "cpu/simd/simd.h"

namespace tessra_core {

namespace {

// F16C is not part of the gate: the kernels read has_f16c() once per call.
SIMD_INLINE float widen(f16 h, bool f16c) {
  return f16c ? _cvtsh_ss(h.bits) : widen_f16_bits_soft(h.bits);
}

template <class T>
SIMD_INLINE __m256i load256(const T* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
template <class T>
SIMD_INLINE __m128i load128(const T* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// e_j = acc_j + acc_(j+4); (e0 + e2) + (e1 + e3).
SIMD_INLINE float reduce8(__m256 acc) {
  const __m128 e = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 t = _mm_add_ps(e, _mm_movehl_ps(e, e));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// (a0 + a2) + (a1 + a3).
SIMD_INLINE float reduce4(__m128 a) {
  const __m128 t = _mm_add_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// Exact sum of eight 32-bit lanes (no overflow for the sums formed here).
SIMD_INLINE int32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Byte-shuffle masks over 16-bit scales held in both 128-bit halves of a
// vector. kGroupMask[g] spreads scale g over all sixteen 16-bit elements (the
// formats with one scale per 32-value group). kRunMask[s] spreads scale 2s over
// the low half and 2s + 1 over the high half: the two 16-value runs of group s,
// whose values land in lanes 0..3 and 4..7 respectively.
struct alignas(32) Mask32 {
  uint8_t b[32];
};

constexpr Mask32 group_mask(int g) {
  Mask32 m{};
  for (int i = 0; i < 32; i += 2) {
    m.b[i] = static_cast<uint8_t>(2 * g);
    m.b[i + 1] = static_cast<uint8_t>(2 * g + 1);
  }
  return m;
}
constexpr Mask32 run_mask(int s) {
  Mask32 m{};
  for (int i = 0; i < 32; i += 2) {
    const int e = i < 16 ? 2 * s : 2 * s + 1;
    m.b[i] = static_cast<uint8_t>(2 * e);
    m.b[i + 1] = static_cast<uint8_t>(2 * e + 1);
  }
  return m;
}

constexpr Mask32 kGroupMask[8] = {group_mask(0), group_mask(1), group_mask(2), group_mask(3),
                                  group_mask(4), group_mask(5), group_mask(6), group_mask(7)};
constexpr Mask32 kRunMask[4] = {run_mask(0), run_mask(1), run_mask(2), run_mask(3)};

SIMD_INLINE __m256i spread(__m256i scales16, const Mask32& m) {
  return _mm256_shuffle_epi8(scales16, _mm256_load_si256(reinterpret_cast<const __m256i*>(m.b)));
}

SIMD_INLINE __m256i bytes(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }

SIMD_INLINE std::size_t common(std::size_t a, std::size_t b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Per-block steps. Each adds one block pair to the row's accumulators; the
// single-row and four-row kernels share them, so both give the same bits.

SIMD_INLINE void q4_0_block(const BlockQ4_0& x, const BlockQ8_0& y, bool f16c, __m256& acc) {
  const __m128i raw = load128(x.qs);
  const __m256i q = _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(raw, 4), raw), bytes(0x0F));
  const __m256i yv = load256(y.qs);
  // (q - 8) * y on the pair sums: exact for every activation value.
  const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(q, yv), _mm256_maddubs_epi16(bytes(8), yv));
  const __m256i lanes = _mm256_madd_epi16(p, _mm256_set1_epi16(1));
  const float s = widen(y.d, f16c) * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(s), _mm256_cvtepi32_ps(lanes), acc);
}

SIMD_INLINE void q8_0_block(const BlockQ8_0& x, const BlockQ8_0& y, bool f16c, __m256& acc) {
  const __m256i xv = load256(x.qs);
  const __m256i yv = load256(y.qs);
  // |x| read unsigned (so -128 is 128) times y carrying the sign of x.
  const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(xv, xv), _mm256_sign_epi8(yv, xv));
  const __m256i lanes = _mm256_madd_epi16(p, _mm256_set1_epi16(1));
  const float s = widen(y.d, f16c) * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(s), _mm256_cvtepi32_ps(lanes), acc);
}

SIMD_INLINE void q2k_block(const BlockQ2K& x, const BlockQ8K& y, bool f16c, __m256& acc) {
  const __m128i sc8 = load128(x.scales);
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i levels = _mm_and_si128(sc8, low4);
  const __m128i mins = _mm_and_si128(_mm_srli_epi16(sc8, 4), low4);
  // Lane k: m_2k * bsums[2k] + m_(2k+1) * bsums[2k+1].
  const __m256i mterm = _mm256_madd_epi16(_mm256_cvtepu8_epi16(mins), load256(y.bsums));
  const float dm = (-y.d) * widen(x.dmin, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(dm), _mm256_cvtepi32_ps(mterm), acc);

  __m256i sumi = _mm256_setzero_si256();
  #pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    const __m128i half = h == 0 ? _mm_unpacklo_epi64(levels, levels) : _mm_unpackhi_epi64(levels, levels);
    const __m256i sc16 = _mm256_cvtepu8_epi16(half);
    __m256i q = load256(x.qs + 32 * h);
    #pragma GCC unroll 16
    for (int s = 0; s < 4; ++s) {
      const __m256i v = _mm256_and_si256(q, bytes(3));
      q = _mm256_srli_epi16(q, 2);
      const __m256i p = _mm256_maddubs_epi16(v, load256(y.qs + 128 * h + 32 * s));
      sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, spread(sc16, kRunMask[s])));
    }
  }
  const float d = y.d * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
}

SIMD_INLINE void q3k_block(const BlockQ3K& x, const BlockQ8K& y, bool f16c, __m256& acc) {
  uint32_t a[3];
  std::memcpy(a, x.scales, sizeof a);
  const uint32_t lo4 = 0x0F0F'0F0Fu;
  const uint32_t hi2 = 0x3030'3030u;
  const uint32_t l0 = (a[0] & lo4) | ((a[2] << 4) & hi2);
  const uint32_t l1 = (a[1] & lo4) | ((a[2] << 2) & hi2);
  const uint32_t l2 = ((a[0] >> 4) & lo4) | (a[2] & hi2);
  const uint32_t l3 = ((a[1] >> 4) & lo4) | ((a[2] >> 2) & hi2);
  // Signed scales -32 .. 31, one per 16-value run.
  const __m128i sc8 = _mm_sub_epi8(_mm_set_epi32(static_cast<int>(l3), static_cast<int>(l2),
                                                 static_cast<int>(l1), static_cast<int>(l0)),
                                   _mm_set1_epi8(32));
  __m256i hm = load256(x.hmask);
  __m256i sumi = _mm256_setzero_si256();
  #pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    const __m128i half = h == 0 ? _mm_unpacklo_epi64(sc8, sc8) : _mm_unpackhi_epi64(sc8, sc8);
    const __m256i sc16 = _mm256_cvtepi8_epi16(half);
    __m256i q = load256(x.qs + 32 * h);
    #pragma GCC unroll 16
    for (int s = 0; s < 4; ++s) {
      const __m256i low = _mm256_and_si256(q, bytes(3));
      q = _mm256_srli_epi16(q, 2);
      // 4 where the high bit is clear, 0 where it is set.
      const __m256i four = _mm256_slli_epi16(_mm256_xor_si256(_mm256_and_si256(hm, bytes(1)), bytes(1)), 2);
      hm = _mm256_srli_epi16(hm, 1);
      const __m256i yv = load256(y.qs + 128 * h + 32 * s);
      const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(low, yv), _mm256_maddubs_epi16(four, yv));
      sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, spread(sc16, kRunMask[s])));
    }
  }
  const float d = y.d * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
}

// Q4K and Q5K scale bytes: 16-bit scale levels sc_0..7 in both halves, and the
// minimum products m_g * (bsums[2g] + bsums[2g+1]) in lane g.
struct KScales {
  __m256i sc16;
  __m256i mprod;
};

// The 16-byte load reads the 12 scale bytes and the first 4 bytes of the
// field after them (qh or qs), still inside the record; those lanes are unused.
SIMD_INLINE KScales k_scales(const uint8_t* scales, const BlockQ8K& y) {
  const __m128i u = load128(scales);  // words u0, u1, u2, -
  // [u0 & 0x3F, u1 & 0x3F]: sc_0..3 and m_0..3.
  const __m128i low6 = _mm_and_si128(u, _mm_set1_epi32(0x3F3F'3F3F));
  // [((u0 >> 2) & 0x30) | (u2 & 0x0F), ((u1 >> 2) & 0x30) | ((u2 >> 4) & 0x0F)]: sc_4..7 and m_4..7.
  const __m128i top2 = _mm_and_si128(_mm_srli_epi32(u, 2), _mm_set1_epi32(0x3030'3030));
  const __m128i u2 = _mm_srlv_epi32(_mm_shuffle_epi32(u, 0xAA), _mm_set_epi32(0, 0, 4, 0));
  const __m128i high = _mm_or_si128(top2, _mm_and_si128(u2, _mm_set1_epi32(0x0F0F'0F0F)));
  const __m128i sm = _mm_unpacklo_epi32(low6, high);  // bytes sc_0..7, m_0..7
  // m0 m0 m1 m1 .. m7 m7 against the sixteen bsums.
  const __m256i m16 = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(sm, sm));
  return {_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(sm, sm)), _mm256_madd_epi16(m16, load256(y.bsums))};
}

SIMD_INLINE void q4k_block(const BlockQ4K& x, const BlockQ8K& y, bool f16c, __m256& acc, __m128& accm) {
  const KScales ks = k_scales(x.scales, y);
  // P_j = p_2j + p_(2j+1), j = 0..3.
  const __m128i pm = _mm_hadd_epi32(_mm256_castsi256_si128(ks.mprod), _mm256_extracti128_si256(ks.mprod, 1));
  const float dm = (-y.d) * widen(x.dmin, f16c);
  accm = _mm_fmadd_ps(_mm_set1_ps(dm), _mm_cvtepi32_ps(pm), accm);

  const __m256i low4 = bytes(0x0F);
  __m256i sumi = _mm256_setzero_si256();
  #pragma GCC unroll 16
  for (int t = 0; t < 4; ++t) {
    const __m256i q = load256(x.qs + 32 * t);
    const __m256i lo = _mm256_and_si256(q, low4);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
    const __m256i p0 = _mm256_maddubs_epi16(lo, load256(y.qs + 64 * t));
    const __m256i p1 = _mm256_maddubs_epi16(hi, load256(y.qs + 64 * t + 32));
    sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p0, spread(ks.sc16, kGroupMask[2 * t])));
    sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p1, spread(ks.sc16, kGroupMask[2 * t + 1])));
  }
  const float d = y.d * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
}

SIMD_INLINE void q5k_block(const BlockQ5K& x, const BlockQ8K& y, bool f16c, __m256& acc, float& accm) {
  const KScales ks = k_scales(x.scales, y);
  const float dm = (-y.d) * widen(x.dmin, f16c);
  const float t_min = dm * static_cast<float>(hsum_epi32(ks.mprod));
  accm = accm + t_min;

  const __m256i low4 = bytes(0x0F);
  const __m256i bit4 = bytes(0x10);
  __m256i qh = load256(x.qh);
  __m256i sumi = _mm256_setzero_si256();
  #pragma GCC unroll 16
  for (int t = 0; t < 4; ++t) {
    const __m256i q = load256(x.qs + 32 * t);
    // Bit g of qh byte l becomes bit 4 of value l of group g.
    const __m256i h0 = _mm256_and_si256(_mm256_slli_epi16(qh, 4), bit4);
    const __m256i h1 = _mm256_and_si256(_mm256_slli_epi16(qh, 3), bit4);
    qh = _mm256_srli_epi16(qh, 2);
    const __m256i lo = _mm256_or_si256(_mm256_and_si256(q, low4), h0);
    const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), low4), h1);
    const __m256i p0 = _mm256_maddubs_epi16(lo, load256(y.qs + 64 * t));
    const __m256i p1 = _mm256_maddubs_epi16(hi, load256(y.qs + 64 * t + 32));
    sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p0, spread(ks.sc16, kGroupMask[2 * t])));
    sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p1, spread(ks.sc16, kGroupMask[2 * t + 1])));
  }
  const float d = y.d * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
}

SIMD_INLINE void q6k_block(const BlockQ6K& x, const BlockQ8K& y, bool f16c, __m256& acc) {
  const __m128i sc8 = load128(x.scales);
  const __m256i low4 = bytes(0x0F);
  const __m256i bits45 = bytes(0x30);
  __m256i sumi = _mm256_setzero_si256();
  #pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    const __m128i half = h == 0 ? _mm_unpacklo_epi64(sc8, sc8) : _mm_unpackhi_epi64(sc8, sc8);
    const __m256i sc16 = _mm256_cvtepi8_epi16(half);
    const __m256i ql0 = load256(x.ql + 64 * h);
    const __m256i ql1 = load256(x.ql + 64 * h + 32);
    const __m256i qh = load256(x.qh + 32 * h);
    const __m256i v[4] = {
        _mm256_or_si256(_mm256_and_si256(ql0, low4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), bits45)),
        _mm256_or_si256(_mm256_and_si256(ql1, low4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), bits45)),
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4), _mm256_and_si256(qh, bits45)),
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                        _mm256_and_si256(_mm256_srli_epi16(qh, 2), bits45)),
    };
    #pragma GCC unroll 16
    for (int s = 0; s < 4; ++s) {
      const __m256i yv = load256(y.qs + 128 * h + 32 * s);
      // (q - 32) * y on the pair sums.
      const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(v[s], yv), _mm256_maddubs_epi16(bytes(32), yv));
      sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, spread(sc16, kRunMask[s])));
    }
  }
  const float d = y.d * widen(x.d, f16c);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
}

// Both scales are f32: the F16C flag is not needed.
SIMD_INLINE void q8k_block(const BlockQ8K& x, const BlockQ8K& y, bool, __m256& acc) {
  __m256i sumi = _mm256_setzero_si256();
  #pragma GCC unroll 16
  for (int r = 0; r < 16; ++r) {
    const __m256i xv = _mm256_cvtepi8_epi16(load128(x.qs + 16 * r));
    const __m256i yv = _mm256_cvtepi8_epi16(load128(y.qs + 16 * r));
    sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(xv, yv));
  }
  const float s = x.d * y.d;
  acc = _mm256_fmadd_ps(_mm256_set1_ps(s), _mm256_cvtepi32_ps(sumi), acc);
}

// One row through a block step with the plain eight-lane accumulator.
template <auto step, class X, class Y>
SIMD_INLINE float row_dot(std::span<const X> xs, std::span<const Y> ys) {
  const std::size_t nb = common(xs.size(), ys.size());
  const X* x = xs.data();
  const Y* y = ys.data();
  const bool f16c = has_f16c();
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) step(x[i], y[i], f16c, acc);
  return reduce8(acc);
}

// Four rows of equal length through one pass over the activation row.
template <auto step, class X, class Y>
SIMD_INLINE std::array<float, 4> rows4_dot(const X* const (&x)[4], const Y* y, std::size_t nb) {
  const bool f16c = has_f16c();
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::size_t i = 0; i < nb; ++i) {
    #pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) step(x[r][i], y[i], f16c, acc[r]);
  }
  return {reduce8(acc[0]), reduce8(acc[1]), reduce8(acc[2]), reduce8(acc[3])};
}

// Whether the four rows pair with ys over the same number of records, written
// to nb (that of the first row).
template <class X, class Y>
SIMD_INLINE bool same_lengths(std::span<const X> xs0, std::span<const X> xs1, std::span<const X> xs2,
                         std::span<const X> xs3, std::span<const Y> ys, std::size_t& nb) {
  nb = common(xs0.size(), ys.size());
  return common(xs1.size(), ys.size()) == nb && common(xs2.size(), ys.size()) == nb &&
         common(xs3.size(), ys.size()) == nb;
}

}  // namespace

namespace avx2 {

float vec_dot_q4_0_q8_0(std::span<const BlockQ4_0> xs, std::span<const BlockQ8_0> ys) {
  return row_dot<q4_0_block>(xs, ys);
}

float vec_dot_q8_0_q8_0(std::span<const BlockQ8_0> xs, std::span<const BlockQ8_0> ys) {
  return row_dot<q8_0_block>(xs, ys);
}

float vec_dot_q2k_q8k(std::span<const BlockQ2K> xs, std::span<const BlockQ8K> ys) {
  return row_dot<q2k_block>(xs, ys);
}

float vec_dot_q3k_q8k(std::span<const BlockQ3K> xs, std::span<const BlockQ8K> ys) {
  return row_dot<q3k_block>(xs, ys);
}

float vec_dot_q4k_q8k(std::span<const BlockQ4K> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = common(xs.size(), ys.size());
  const BlockQ4K* x = xs.data();
  const BlockQ8K* y = ys.data();
  const bool f16c = has_f16c();
  __m256 acc = _mm256_setzero_ps();
  __m128 accm = _mm_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) q4k_block(x[i], y[i], f16c, acc, accm);
  return reduce4(accm) + reduce8(acc);
}

float vec_dot_q5k_q8k(std::span<const BlockQ5K> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = common(xs.size(), ys.size());
  const BlockQ5K* x = xs.data();
  const BlockQ8K* y = ys.data();
  const bool f16c = has_f16c();
  __m256 acc = _mm256_setzero_ps();
  float accm = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) q5k_block(x[i], y[i], f16c, acc, accm);
  return accm + reduce8(acc);
}

float vec_dot_q6k_q8k(std::span<const BlockQ6K> xs, std::span<const BlockQ8K> ys) {
  return row_dot<q6k_block>(xs, ys);
}

float vec_dot_q8k_q8k(std::span<const BlockQ8K> xs, std::span<const BlockQ8K> ys) {
  return row_dot<q8k_block>(xs, ys);
}

std::array<float, 4> vec_dot_q8_0_q8_0_4(std::span<const BlockQ8_0> xs0,
                                         std::span<const BlockQ8_0> xs1,
                                         std::span<const BlockQ8_0> xs2,
                                         std::span<const BlockQ8_0> xs3,
                                         std::span<const BlockQ8_0> ys) {
  std::size_t nb = 0;
  if (!same_lengths(xs0, xs1, xs2, xs3, ys, nb)) {
    return {vec_dot_q8_0_q8_0(xs0, ys), vec_dot_q8_0_q8_0(xs1, ys), vec_dot_q8_0_q8_0(xs2, ys),
            vec_dot_q8_0_q8_0(xs3, ys)};
  }
  const BlockQ8_0* const x[4] = {xs0.data(), xs1.data(), xs2.data(), xs3.data()};
  return rows4_dot<q8_0_block>(x, ys.data(), nb);
}

std::array<float, 4> vec_dot_q4k_q8k_4(std::span<const BlockQ4K> xs0,
                                       std::span<const BlockQ4K> xs1,
                                       std::span<const BlockQ4K> xs2,
                                       std::span<const BlockQ4K> xs3,
                                       std::span<const BlockQ8K> ys) {
  std::size_t nb = 0;
  if (!same_lengths(xs0, xs1, xs2, xs3, ys, nb)) {
    return {vec_dot_q4k_q8k(xs0, ys), vec_dot_q4k_q8k(xs1, ys), vec_dot_q4k_q8k(xs2, ys),
            vec_dot_q4k_q8k(xs3, ys)};
  }
  const BlockQ4K* const x[4] = {xs0.data(), xs1.data(), xs2.data(), xs3.data()};
  const BlockQ8K* y = ys.data();
  const bool f16c = has_f16c();
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  __m128 accm[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (std::size_t i = 0; i < nb; ++i) {
    #pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) q4k_block(x[r][i], y[i], f16c, acc[r], accm[r]);
  }
  return {reduce4(accm[0]) + reduce8(acc[0]), reduce4(accm[1]) + reduce8(acc[1]),
          reduce4(accm[2]) + reduce8(acc[2]), reduce4(accm[3]) + reduce8(acc[3])};
}

std::array<float, 4> vec_dot_q6k_q8k_4(std::span<const BlockQ6K> xs0,
                                       std::span<const BlockQ6K> xs1,
                                       std::span<const BlockQ6K> xs2,
                                       std::span<const BlockQ6K> xs3,
                                       std::span<const BlockQ8K> ys) {
  std::size_t nb = 0;
  if (!same_lengths(xs0, xs1, xs2, xs3, ys, nb)) {
    return {vec_dot_q6k_q8k(xs0, ys), vec_dot_q6k_q8k(xs1, ys), vec_dot_q6k_q8k(xs2, ys),
            vec_dot_q6k_q8k(xs3, ys)};
  }
  const BlockQ6K* const x[4] = {xs0.data(), xs1.data(), xs2.data(), xs3.data()};
  return rows4_dot<q6k_block>(x, ys.data(), nb);
}

void q8k_levels(const float* x, float inv, int8_t* qs, int16_t* bsums) {
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 cap = _mm256_set1_ps(128.0f);
  // Just below one half: for every magnitude a in [0, 128], the float sum
  // a + 0.49999997 truncates to a rounded to the nearest integer, halves up
  // (checked on every f32). With 0.5 instead, a = 0.49999997 would give 1.
  const __m256 below_half = _mm256_set1_ps(0.49999997f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  alignas(32) uint64_t eights[4];
  for (std::size_t i = 0; i < QK_K; i += 32) {
    __m256i q[4];
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * u), vinv);
      // The magnitude, NaN to 0 (max_ps answers its second operand then),
      // capped at 128 so that infinities convert.
      const __m256 a =
          _mm256_min_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v), _mm256_setzero_ps()), cap);
      const __m256i level = _mm256_cvttps_epi32(_mm256_add_ps(a, below_half));
      // The sign back; the saturating packs below clamp +128 to 127.
      q[u] = _mm256_sign_epi32(level, _mm256_castps_si256(v));
    }
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3])), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(qs + i), w);
    // Group sums: the levels biased to unsigned bytes, summed eight at a time
    // by SAD against zero, the bias taken off again.
    _mm256_store_si256(reinterpret_cast<__m256i*>(eights),
                       _mm256_sad_epu8(_mm256_xor_si256(w, bias), _mm256_setzero_si256()));
    bsums[i / 16] = static_cast<int16_t>(static_cast<int32_t>(eights[0] + eights[1]) - 16 * 128);
    bsums[i / 16 + 1] =
        static_cast<int16_t>(static_cast<int32_t>(eights[2] + eights[3]) - 16 * 128);
  }
}

void magnitude_peak(const float* x, std::size_t n, float& mag, float& value) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // max_ps returns its second operand when the first is NaN: NaN never wins.
  // Four running maxima keep the comparisons independent.
  __m256 m0 = _mm256_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    m0 = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)), m0);
    m1 = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i + 8)), m1);
    m2 = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i + 16)), m2);
    m3 = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i + 24)), m3);
  }
  for (; i < n; i += 8) m0 = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)), m0);
  const __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  const float peak = _mm_cvtss_f32(h);
  mag = 0.0f;
  value = 0.0f;
  if (peak == 0.0f) return;
  // The first value of that magnitude.
  const __m256 vpeak = _mm256_set1_ps(peak);
  for (i = 0; i < n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, v), vpeak, _CMP_EQ_OQ));
    if (hit != 0) {
      mag = peak;
      value = x[i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)))];
      return;
    }
  }
}

}  // namespace avx2

}  // namespace tessra_core
