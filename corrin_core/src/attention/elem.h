// Element-type helpers shared by the CPU attention kernels: exact widening to
// f32, rounding back (to nearest, ties to even), and the row operations that
// pick the vector routine of the element type (bf16 rows always take scalar
// code).
#pragma once

#include <cstddef>
#include <type_traits>

#include "attention/simd/simd_ops.h"
#include "tessra_core/half.h"

namespace corrin_core::attention::cpu {

using tessra_core::bf16;
using tessra_core::f16;

inline float widen(float x) { return x; }
inline float widen(f16 x) { return x.to_f32(); }
inline float widen(bf16 x) { return x.to_f32(); }  // a NaN arrives quiet

template <class T>
T narrow(float x);
template <>
inline float narrow<float>(float x) { return x; }
template <>
inline f16 narrow<f16>(float x) { return f16::from_f32(x); }
template <>
inline bf16 narrow<bf16>(float x) { return bf16::from_f32(x); }

// Products in groups of four, each group summed left to right, then the rest.
template <class T>
inline float scalar_dot_grouped(const T* a, const T* b, std::size_t n) {
  float s = 0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float p0 = widen(a[i]) * widen(b[i]);
    const float p1 = widen(a[i + 1]) * widen(b[i + 1]);
    const float p2 = widen(a[i + 2]) * widen(b[i + 2]);
    const float p3 = widen(a[i + 3]) * widen(b[i + 3]);
    s += ((p0 + p1) + p2) + p3;
  }
  for (; i < n; ++i) s += widen(a[i]) * widen(b[i]);
  return s;
}

template <class T>
inline float dot_row(const simd::SimdOps& ops, const T* a, const T* b, std::size_t n) {
  if constexpr (std::is_same_v<T, float>) return ops.dot_f32(a, b, n);
  else if constexpr (std::is_same_v<T, f16>) return ops.dot_f16(a, b, n);
  else return scalar_dot_grouped(a, b, n);
}

template <class T>
inline void dot4_rows(const simd::SimdOps& ops, const T* q, const T* k0, const T* k1,
                      const T* k2, const T* k3, std::size_t n, float out[4]) {
  if constexpr (std::is_same_v<T, float>) ops.dot4_f32(q, k0, k1, k2, k3, n, out);
  else if constexpr (std::is_same_v<T, f16>) ops.dot4_f16(q, k0, k1, k2, k3, n, out);
  else {
    out[0] = scalar_dot_grouped(q, k0, n);
    out[1] = scalar_dot_grouped(q, k1, n);
    out[2] = scalar_dot_grouped(q, k2, n);
    out[3] = scalar_dot_grouped(q, k3, n);
  }
}

template <class T>
inline void mad_row(const simd::SimdOps& ops, float* acc, const T* v, float w, std::size_t n) {
  if constexpr (std::is_same_v<T, float>) ops.mad_f32(acc, v, w, n);
  else if constexpr (std::is_same_v<T, f16>) ops.mad_f16(acc, v, w, n);
  else
    for (std::size_t i = 0; i < n; ++i) acc[i] += w * widen(v[i]);
}

template <class T>
inline void scale_row(const simd::SimdOps& ops, float* x, float s, std::size_t n) {
  if constexpr (std::is_same_v<T, bf16>) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= s;
  } else {
    ops.scale_f32(x, s, n);
  }
}

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

}  // namespace corrin_core::attention::cpu
