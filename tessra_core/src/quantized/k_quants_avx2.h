// AVX2 dot products of the block formats against their activation partners:
// one kernel per format that has one, plus four-row forms for the formats the
// matmul driver walks four weight rows at a time (Q8_0, Q4K, Q6K). The block
// formats' vec_dot and vec_dot_4 (k_quants.cpp) take them through their kernel
// table when the process-wide feature record has both avx2 and fma; calling
// one on a processor without them is undefined. No SIMD types appear here, so
// portable code may include this header.
//
// Every kernel pairs xs[i] with ys[i] for i below the shorter length, in
// order, and returns +0.0 for an empty slice. Per block pair the integer part
// is exact (byte multiply-adds that never saturate); each of eight lanes is
// scaled with one fused multiply-add per block, and the lanes are reduced once
// per row as (e0 + e2) + (e1 + e3) with e_j = lane j + lane j + 4. Lane k
// collects values 4k .. 4k + 3 of every 32-value group (Q8K by Q8K: values
// 2k, 2k + 1 of every 16-value run). The result therefore agrees with the
// portable kernel to float rounding, and is the same bits on every call.
//
// Pure functions: they allocate nothing and may run on any number of threads
// on shared, read-only rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessra_core/quantized/k_quants.h"

namespace tessra_core {

namespace avx2 {

// Q4_0 is exact for every activation value. Q8_0 by Q8_0 forms each product
// as |x| times y with the sign of x, so it requires that no activation value
// is -128 where the weight value is negative (the Q8_0 quantizer produces
// -127 .. 127 only); weight values of -128 are exact.
float vec_dot_q4_0_q8_0(std::span<const BlockQ4_0> xs, std::span<const BlockQ8_0> ys);
float vec_dot_q8_0_q8_0(std::span<const BlockQ8_0> xs, std::span<const BlockQ8_0> ys);

float vec_dot_q2k_q8k(std::span<const BlockQ2K> xs, std::span<const BlockQ8K> ys);
float vec_dot_q3k_q8k(std::span<const BlockQ3K> xs, std::span<const BlockQ8K> ys);
// The minimum term is kept in a four-lane accumulator and added last.
float vec_dot_q4k_q8k(std::span<const BlockQ4K> xs, std::span<const BlockQ8K> ys);
// The minimum term is kept in one f32, added to the lane reduction last.
float vec_dot_q5k_q8k(std::span<const BlockQ5K> xs, std::span<const BlockQ8K> ys);
float vec_dot_q6k_q8k(std::span<const BlockQ6K> xs, std::span<const BlockQ8K> ys);
float vec_dot_q8k_q8k(std::span<const BlockQ8K> xs, std::span<const BlockQ8K> ys);

// The 256 levels of one Q8K record: qs[i] = clamp(nearest(x[i] * inv), -128,
// 127), nearest rounding halves away from zero and NaN to 0 — exactly the
// portable quantizer's bytes; bsums[j] the sum of levels 16j .. 16j + 15.
void q8k_levels(const float* x, float inv, int8_t* qs, int16_t* bsums);

// The largest magnitude of x[0..n) (n a multiple of 8) and the first value
// that has it, NaN ignored; both 0 when every magnitude is 0 or NaN — the
// portable scan's answer. (Both need AVX2 only.)
void magnitude_peak(const float* x, std::size_t n, float& mag, float& value);

// Four weight rows against one activation row: element r is exactly (bit for
// bit) the single-row kernel of xs_r and ys. Rows of equal length share the
// activation loads; otherwise each row runs on its own.
std::array<float, 4> vec_dot_q8_0_q8_0_4(std::span<const BlockQ8_0> xs0,
                                         std::span<const BlockQ8_0> xs1,
                                         std::span<const BlockQ8_0> xs2,
                                         std::span<const BlockQ8_0> xs3,
                                         std::span<const BlockQ8_0> ys);
std::array<float, 4> vec_dot_q4k_q8k_4(std::span<const BlockQ4K> xs0,
                                       std::span<const BlockQ4K> xs1,
                                       std::span<const BlockQ4K> xs2,
                                       std::span<const BlockQ4K> xs3,
                                       std::span<const BlockQ8K> ys);
std::array<float, 4> vec_dot_q6k_q8k_4(std::span<const BlockQ6K> xs0,
                                       std::span<const BlockQ6K> xs1,
                                       std::span<const BlockQ6K> xs2,
                                       std::span<const BlockQ6K> xs3,
                                       std::span<const BlockQ8K> ys);

}  // namespace avx2

// Exact widening of half-precision bits to f32 without F16C, for the kernels'
// scales on processors that lack it (same bits as the F16C instruction and as
// f16::to_f32). Internal linkage, and the bit casts are builtins rather than
// std::bit_cast, on purpose: the AVX2 translation unit gets its own copy
// (simd.h).
static inline float widen_f16_bits_soft(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t em = h & 0x7FFFu;
  if (em >= 0x7C00u) {
    // Infinity, or a NaN that arrives quiet with its payload on top.
    const uint32_t m = em & 0x3FFu;
    return __builtin_bit_cast(float, sign | 0x7F80'0000u | (m << 13) | (m != 0 ? 0x40'0000u : 0u));
  }
  // Shifted into place the bits read as an f32 of 2^-112 times the value
  // (a subnormal f32 for subnormal halves); the scaling is exact.
  const float v = __builtin_bit_cast(float, em << 13) * 0x1p112f;
  return __builtin_bit_cast(float, sign | __builtin_bit_cast(uint32_t, v));
}

}  // namespace tessra_core
