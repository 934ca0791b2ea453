// Portable builds of the plain-float vector primitives (vec_kernels.h): scalar
// code that follows the AVX2 build's order of operations step for step, so
// both give the same bits.
#include "cpu/simd/vec_kernels.h"

#include <type_traits>

namespace tessra_core {

namespace {

constexpr std::size_t kChunk = 32;

inline float widen(float v) { return v; }
inline float widen(f16 v) { return v.to_f32(); }
inline float widen(bf16 v) { return v.to_f32(); }

// The chunk part of a dot product: h of the order described in vec_kernels.h.
// f32 pairs the accumulators (A0 + A1) + (A2 + A3), the half types
// (A0 + A2) + (A1 + A3).
template <class T>
float chunk_dot(const T* a, const T* b, std::size_t chunks) {
  float acc[4][8] = {};
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t g = 0; g < 4; ++g) {
      for (std::size_t l = 0; l < 8; ++l) {
        const std::size_t i = kChunk * c + 8 * g + l;
        acc[g][l] = acc[g][l] + widen(a[i]) * widen(b[i]);
      }
    }
  }
  constexpr bool kF32 = std::is_same_v<T, float>;
  float v[8];
  for (std::size_t l = 0; l < 8; ++l) {
    v[l] = kF32 ? (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l])
                : (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
  }
  float e[4];
  for (std::size_t j = 0; j < 4; ++j) e[j] = v[j] + v[j + 4];
  return (e[0] + e[1]) + (e[2] + e[3]);
}

template <class T>
float tail_dot(float s, const T* a, const T* b, std::size_t from, std::size_t k) {
  for (std::size_t i = from; i < k; ++i) s = s + widen(a[i]) * widen(b[i]);
  return s;
}

template <class T>
inline T narrow(float v) {
  return T::from_f32(v);
}

}  // namespace

namespace portable {

void vec_dot_f32(const float* a, const float* b, float* c, std::size_t k) {
  const std::size_t chunks = k / kChunk;
  *c = tail_dot(chunk_dot(a, b, chunks), a, b, chunks * kChunk, k);
}

void vec_dot_f16(const f16* a, const f16* b, float* c, std::size_t k) {
  const std::size_t chunks = k / kChunk;
  // +0.0 + h: the AVX2 build starts its sequential part from +0.0.
  *c = tail_dot(0.0f + chunk_dot(a, b, chunks), a, b, chunks * kChunk, k);
}

void vec_dot_bf16(const bf16* a, const bf16* b, float* c, std::size_t k) {
  const std::size_t chunks = k / kChunk;
  *c = tail_dot(chunk_dot(a, b, chunks), a, b, chunks * kChunk, k);
}

void vec_add_f16(const f16* a, const f16* b, f16* c, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i) c[i] = narrow<f16>(a[i].to_f32() + b[i].to_f32());
}

void vec_add_bf16(const bf16* a, const bf16* b, bf16* c, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i) c[i] = narrow<bf16>(a[i].to_f32() + b[i].to_f32());
}

void vec_scalar_add_f16(f16 s, const f16* a, f16* c, std::size_t k) {
  const float sf = s.to_f32();
  for (std::size_t i = 0; i < k; ++i) c[i] = narrow<f16>(a[i].to_f32() + sf);
}

void vec_scalar_add_bf16(bf16 s, const bf16* a, bf16* c, std::size_t k) {
  const float sf = s.to_f32();
  for (std::size_t i = 0; i < k; ++i) c[i] = narrow<bf16>(a[i].to_f32() + sf);
}

}  // namespace portable

}  // namespace tessra_core
