// Scalar forms of the attention routines: the reference every vector level is
// tested against, and the road on processors without AVX2.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "attention/simd/simd_ops.h"

namespace corrin_core::attention::simd {

float fast_exp(float d) {
  // Constants by bit pattern, so the reduction is exactly the vector one.
  const float lo = std::bit_cast<float>(0xC2AE0000u);  // -87
  const float hi = std::bit_cast<float>(0x42AE0000u);  // 87
  const float log2e = std::bit_cast<float>(0x3FB8AA3Bu);
  const float ln2_hi = std::bit_cast<float>(0xBF318000u);
  const float ln2_lo = std::bit_cast<float>(0x395E8083u);
  if (std::isnan(d)) return d;
  if (d < lo) d = lo;
  if (d > hi) d = hi;
  const float nf = std::round(d * log2e);  // halves away from zero
  const float r = (d + nf * ln2_hi) + nf * ln2_lo;
  float p = std::bit_cast<float>(0x3AB674EDu);
  p = p * r + std::bit_cast<float>(0x3C088906u);
  p = p * r + std::bit_cast<float>(0x3D2AA9C1u);
  p = p * r + std::bit_cast<float>(0x3E2AAA5Au);
  p = p * r + std::bit_cast<float>(0x3F000000u);
  const float y = (r + (r * r) * p) + 1.0f;
  const int32_t n = static_cast<int32_t>(nf);
  const float scale = std::bit_cast<float>(static_cast<uint32_t>((n << 23) + 0x3F800000));
  return y * scale;
}

namespace portable {
namespace {

float dot_f32(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Products in groups of four, each group summed left to right before it joins
// the running sum; then the remaining products one by one.
float dot_f16(const f16* a, const f16* b, std::size_t n) {
  float s = 0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float p0 = a[i].to_f32() * b[i].to_f32();
    const float p1 = a[i + 1].to_f32() * b[i + 1].to_f32();
    const float p2 = a[i + 2].to_f32() * b[i + 2].to_f32();
    const float p3 = a[i + 3].to_f32() * b[i + 3].to_f32();
    s += ((p0 + p1) + p2) + p3;
  }
  for (; i < n; ++i) s += a[i].to_f32() * b[i].to_f32();
  return s;
}

void dot4_f32(const float* q, const float* k0, const float* k1, const float* k2, const float* k3,
              std::size_t n, float out[4]) {
  out[0] = dot_f32(q, k0, n);
  out[1] = dot_f32(q, k1, n);
  out[2] = dot_f32(q, k2, n);
  out[3] = dot_f32(q, k3, n);
}

void dot4_f16(const f16* q, const f16* k0, const f16* k1, const f16* k2, const f16* k3,
              std::size_t n, float out[4]) {
  out[0] = dot_f16(q, k0, n);
  out[1] = dot_f16(q, k1, n);
  out[2] = dot_f16(q, k2, n);
  out[3] = dot_f16(q, k3, n);
}

void mad_f32(float* acc, const float* v, float s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += s * v[i];
}

void mad_f16(float* acc, const f16* v, float s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += s * v[i].to_f32();
}

float max_f32(const float* x, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] > m) m = x[i];  // a NaN element never wins
  return m;
}

void scale_f32(float* x, float s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] *= s;
}

void expand_f16(float* dst, const f16* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i].to_f32();
}

float softmax_row(float* x, float m, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = fast_exp(x[i] - m);
    sum += x[i];
  }
  return sum;
}

void scale_narrow_f16(f16* dst, const float* src, float s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = f16::from_f32(src[i] * s);
}

constexpr SimdOps kTable{
    "portable", dot_f32,    dot_f16,    dot4_f32, dot4_f16, mad_f32, mad_f16,
    max_f32,    scale_f32,  expand_f16, softmax_row, scale_narrow_f16,
    nullptr,    nullptr,    nullptr,    nullptr, nullptr, nullptr, nullptr,
    nullptr,    nullptr,
};

}  // namespace

const SimdOps& table() { return kTable; }

}  // namespace portable
}  // namespace corrin_core::attention::simd
