// AVX2 builds of the plain-float vector primitives (vec_kernels.h); see
// simd.h for what such a file may call. The f16 builds also need F16C: on a
// processor without it the table keeps the portable f16 builds, which give
// the same bits.
#include <immintrin.h>

#include <cstdint>

#include "cpu/simd/simd.h"
#include "cpu/simd/vec_kernels.h"

namespace tessra_core {

namespace {

constexpr std::size_t kChunk = 32;

template <class T>
SIMD_INLINE __m128i load128(const T* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// V -> e_j = V_j + V_(j+4) -> (e0 + e1) + (e2 + e3).
SIMD_INLINE float reduce_lanes(__m256 v) {
  const __m128 e = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(e, _mm_movehdup_ps(e));  // [e0 + e1, _, e2 + e3, _]
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
}

// --- f16 through F16C (exact widening; narrowing rounds to nearest even).

SIMD_INLINE __m256 widen8_f16(const f16* p) { return _mm256_cvtph_ps(load128(p)); }
SIMD_INLINE float widen_f16(f16 h) { return _cvtsh_ss(h.bits); }
SIMD_INLINE void store8_f16(f16* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
SIMD_INLINE void store_f16(f16* p, float v) {
  p->bits = _cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// --- bf16 in software (integer shifts and masks).

// b << 16, with bit 6 set first when b is a NaN (a signalling NaN arrives quiet).
SIMD_INLINE __m256 widen8_bf16(const bf16* p) {
  const __m256i x = _mm256_cvtepu16_epi32(load128(p));
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7FFF)),
                                         _mm256_set1_epi32(0x7F80));
  const __m256i q = _mm256_or_si256(x, _mm256_and_si256(nan, _mm256_set1_epi32(0x40)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(q, 16));
}
SIMD_INLINE float widen_bf16(bf16 h) {
  uint32_t b = h.bits;
  if ((b & 0x7FFFu) > 0x7F80u) b |= 0x40u;
  return __builtin_bit_cast(float, b << 16);
}

// The eight-lane bf16 store: a NaN keeps its upper half with bit 6 set;
// otherwise the upper half rounded to nearest, ties to even (a carry into the
// exponent is correct and gives infinity past the largest finite value).
SIMD_INLINE void store8_bf16(bf16* p, __m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7FFF'FFFF)),
                                         _mm256_set1_epi32(0x7F80'0000));
  const __m256i upper = _mm256_srli_epi32(u, 16);
  const __m256i lsb = _mm256_and_si256(upper, _mm256_set1_epi32(1));
  const __m256i rounded =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), lsb), 16);
  const __m256i quiet = _mm256_or_si256(upper, _mm256_set1_epi32(0x40));
  const __m256i r = _mm256_blendv_epi8(rounded, quiet, nan);
  // Every lane is below 2^16, so the unsigned-saturating pack is exact.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
}
SIMD_INLINE void store_bf16(bf16* p, float v) {
  const uint32_t u = __builtin_bit_cast(uint32_t, v);
  if ((u & 0x7FFF'FFFFu) > 0x7F80'0000u) {
    p->bits = static_cast<uint16_t>((u >> 16) | 0x40u);
  } else {
    p->bits = static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
  }
}

// Element access for the shared loops.
struct F32Elem {
  static SIMD_INLINE __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
  static SIMD_INLINE float one(float v) { return v; }
};
struct F16Elem {
  static SIMD_INLINE __m256 load8(const f16* p) { return widen8_f16(p); }
  static SIMD_INLINE float one(f16 v) { return widen_f16(v); }
  static SIMD_INLINE void store8(f16* p, __m256 v) { store8_f16(p, v); }
  static SIMD_INLINE void store1(f16* p, float v) { store_f16(p, v); }
};
struct BF16Elem {
  static SIMD_INLINE __m256 load8(const bf16* p) { return widen8_bf16(p); }
  static SIMD_INLINE float one(bf16 v) { return widen_bf16(v); }
  static SIMD_INLINE void store8(bf16* p, __m256 v) { store8_bf16(p, v); }
  static SIMD_INLINE void store1(bf16* p, float v) { store_bf16(p, v); }
};

// The chunk part of a dot product. kHalfOrder pairs (A0 + A2) + (A1 + A3),
// otherwise (A0 + A1) + (A2 + A3).
template <class E, bool kHalfOrder, class T>
SIMD_INLINE float chunk_dot(const T* a, const T* b, std::size_t chunks) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  for (std::size_t c = 0; c < chunks; ++c) {
    const T* pa = a + kChunk * c;
    const T* pb = b + kChunk * c;
    // Products rounded before the additions: no fused multiply-add.
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(E::load8(pa), E::load8(pb)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(E::load8(pa + 8), E::load8(pb + 8)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(E::load8(pa + 16), E::load8(pb + 16)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(E::load8(pa + 24), E::load8(pb + 24)));
  }
  const __m256 v = kHalfOrder ? _mm256_add_ps(_mm256_add_ps(acc0, acc2), _mm256_add_ps(acc1, acc3))
                              : _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  return reduce_lanes(v);
}

template <class E, class T>
SIMD_INLINE float tail_dot(float s, const T* a, const T* b, std::size_t from, std::size_t k) {
  for (std::size_t i = from; i < k; ++i) s = s + E::one(a[i]) * E::one(b[i]);
  return s;
}

// The additions: chunks of four groups of eight, then the elements one by one.
template <class E, class T>
SIMD_INLINE void add_runs(const T* a, const T* b, T* c, std::size_t k) {
  const std::size_t whole = k - k % kChunk;
  for (std::size_t i = 0; i < whole; i += 8) E::store8(c + i, _mm256_add_ps(E::load8(a + i), E::load8(b + i)));
  for (std::size_t i = whole; i < k; ++i) E::store1(c + i, E::one(a[i]) + E::one(b[i]));
}

template <class E, class T>
SIMD_INLINE void scalar_add_runs(float s, const T* a, T* c, std::size_t k) {
  const __m256 sv = _mm256_set1_ps(s);
  const std::size_t whole = k - k % kChunk;
  for (std::size_t i = 0; i < whole; i += 8) E::store8(c + i, _mm256_add_ps(E::load8(a + i), sv));
  for (std::size_t i = whole; i < k; ++i) E::store1(c + i, E::one(a[i]) + s);
}

}  // namespace

namespace avx2 {

void vec_dot_f32(const float* a, const float* b, float* c, std::size_t k) {
  const std::size_t chunks = k / kChunk;
  *c = tail_dot<F32Elem>(chunk_dot<F32Elem, false>(a, b, chunks), a, b, chunks * kChunk, k);
}

void vec_dot_f16(const f16* a, const f16* b, float* c, std::size_t k) {
  const std::size_t chunks = k / kChunk;
  const float h = chunk_dot<F16Elem, true>(a, b, chunks);
  *c = tail_dot<F16Elem>(0.0f + h, a, b, chunks * kChunk, k);
}

void vec_dot_bf16(const bf16* a, const bf16* b, float* c, std::size_t k) {
  const std::size_t chunks = k / kChunk;
  *c = tail_dot<BF16Elem>(chunk_dot<BF16Elem, true>(a, b, chunks), a, b, chunks * kChunk, k);
}

void vec_add_f16(const f16* a, const f16* b, f16* c, std::size_t k) {
  add_runs<F16Elem>(a, b, c, k);
}

void vec_add_bf16(const bf16* a, const bf16* b, bf16* c, std::size_t k) {
  add_runs<BF16Elem>(a, b, c, k);
}

void vec_scalar_add_f16(f16 s, const f16* a, f16* c, std::size_t k) {
  scalar_add_runs<F16Elem>(widen_f16(s), a, c, k);
}

void vec_scalar_add_bf16(bf16 s, const bf16* a, bf16* c, std::size_t k) {
  scalar_add_runs<BF16Elem>(widen_bf16(s), a, c, k);
}

}  // namespace avx2

}  // namespace tessra_core
