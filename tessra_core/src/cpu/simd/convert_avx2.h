// Bulk conversions between binary16 and binary32 with the F16C instructions,
// for the contiguous runs of CpuStorage::to_dtype (convert.cpp).
//
// Both routines give, element by element, exactly the bits of the portable
// rules in half.h (f16::to_f32 and f16::from_f32): widening is exact and a NaN
// arrives quiet; narrowing rounds to nearest, ties to even (the rounding mode
// is fixed in the instruction, whatever MXCSR says), overflows to infinity,
// keeps subnormals and quiets NaNs.
//
// Call them only when f16c_bulk_available() is true; on another processor
// they are undefined. Values are passed as raw 16-bit patterns so that no SIMD
// type and no inline function of a shared header is involved (simd.h). Runs are a start
// address and an element count; the caller guarantees n readable source and n
// writable destination elements that do not overlap. Nothing allocates, fails
// or keeps state; any number of threads may call at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessra_core {

// The builds of the bulk conversions this process uses: the F16C builds when
// the processor has F16C and AVX2 and the operating system saves the AVX
// registers (the process-wide feature record), both null elsewhere (callers
// then convert element by element). Chosen on the first call.
struct HalfRunKernels {
  void (*f16_to_f32)(const uint16_t* src, float* dst, std::size_t n);
  void (*f32_to_f16)(const float* src, uint16_t* dst, std::size_t n);
};
[[nodiscard]] const HalfRunKernels& half_run_kernels();

// True when half_run_kernels() holds the F16C builds.
[[nodiscard]] bool f16c_bulk_available();

namespace avx2 {

// dst[i] = the f32 value of the binary16 pattern src[i], for i < n.
void f16_to_f32(const uint16_t* src, float* dst, std::size_t n);

// dst[i] = the binary16 pattern of src[i] rounded to nearest, ties to even.
void f32_to_f16(const float* src, uint16_t* dst, std::size_t n);

}  // namespace avx2

}  // namespace tessra_core
