// exp and silu over f32 runs with AVX2 or AVX-512, giving exactly the bits of
// the C library's expf (exp.cpp decides which may run).
//
// Each value is evaluated in binary64, far more accurately than a float
// needs, and rounded once to binary32. Away from a rounding midpoint that is
// the correctly rounded result, which is also what the C library's expf
// returns there (its error stays within a few thousandths of a unit in the last
// place of the correct rounding). Lanes whose value lands near a midpoint, and
// lanes outside [-87, 88] (overflow, subnormal results, NaN), are handed to the
// C library one by one, so every lane carries the library's bits. See simd.h
// for what the accelerated files may call.
#pragma once

#include <cstddef>

namespace tessra_core {

namespace avx2 {
// dst[i] = expf(src[i]) for i < n.
void exp_f32(const float* src, float* dst, std::size_t n);
// dst[i] = src[i] / (expf(-src[i]) + 1), each step rounded to binary32.
void silu_f32(const float* src, float* dst, std::size_t n);
}  // namespace avx2

// The same with AVX-512 (F, BW, VL and DQ).
namespace avx512 {
void exp_f32(const float* src, float* dst, std::size_t n);
void silu_f32(const float* src, float* dst, std::size_t n);
}  // namespace avx512

}  // namespace tessra_core
