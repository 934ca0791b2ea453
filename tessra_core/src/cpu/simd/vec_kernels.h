// Vector primitives of the CPU backend for runs of plain floats: dot products
// of f32, f16 and bf16 runs, and element-wise sums of two f16 or bf16 runs or
// of one run and a scalar. (The f32 row sum of the same family is vec_sum, in
// vec_sum.h.)
//
// Each primitive comes in two builds with the same results:
// - avx2:: needs AVX2 (and, for the f16 primitives, F16C); it does not test
//   the processor itself.
// - portable:: runs on any processor and gives the same bits (when several
//   NaNs meet in a sum, which payload survives is not fixed; a NaN stays a
//   NaN).
// Callers go through vec_kernels(), the table chosen once per process.
//
// Runs are a start address and an element count k; the caller guarantees k
// readable (or writable) elements at each address. Nothing fails, allocates or
// keeps state; any number of threads may call at once on disjoint outputs.
//
// Order of the dot products (and so their exact bits): the first 32 * (k / 32)
// elements go in chunks of 32, elements 8g .. 8g + 7 of a chunk into the eight
// lanes of accumulator A_g (A_g = A_g + a * b lane-wise, the product rounded
// first, never fused); the accumulators are combined lane-wise as
// (A0 + A1) + (A2 + A3) for f32 and (A0 + A2) + (A1 + A3) for f16 and bf16,
// then e_j = V_j + V_(j+4) and h = (e0 + e1) + (e2 + e3). The remaining
// elements are then added to h one at a time in index order. So for k < 32 the
// result is the plain sequential dot product from +0.0, and k = 0 gives +0.0.
//
// Conversions follow half.h: f16 and bf16 widen exactly (a bf16 NaN arrives
// quiet), and narrow with rounding to nearest, ties to even, a NaN leaving
// quiet. Every element of an addition is therefore exactly the plain
// half-precision addition f16(f32(a) + f32(b)) (bf16 likewise).
#pragma once

#include <cstddef>

#include "tessra_core/half.h"

namespace tessra_core {

namespace portable {
// *c = the dot product of a[0 .. k) and b[0 .. k).
void vec_dot_f32(const float* a, const float* b, float* c, std::size_t k);
void vec_dot_f16(const f16* a, const f16* b, float* c, std::size_t k);
void vec_dot_bf16(const bf16* a, const bf16* b, float* c, std::size_t k);
// c[i] = a[i] + b[i] for i < k. c may be a or b.
void vec_add_f16(const f16* a, const f16* b, f16* c, std::size_t k);
void vec_add_bf16(const bf16* a, const bf16* b, bf16* c, std::size_t k);
// c[i] = a[i] + s for i < k. c may be a.
void vec_scalar_add_f16(f16 s, const f16* a, f16* c, std::size_t k);
void vec_scalar_add_bf16(bf16 s, const bf16* a, bf16* c, std::size_t k);
}  // namespace portable

namespace avx2 {
void vec_dot_f32(const float* a, const float* b, float* c, std::size_t k);
void vec_dot_f16(const f16* a, const f16* b, float* c, std::size_t k);
void vec_dot_bf16(const bf16* a, const bf16* b, float* c, std::size_t k);
void vec_add_f16(const f16* a, const f16* b, f16* c, std::size_t k);
void vec_add_bf16(const bf16* a, const bf16* b, bf16* c, std::size_t k);
void vec_scalar_add_f16(f16 s, const f16* a, f16* c, std::size_t k);
void vec_scalar_add_bf16(bf16 s, const bf16* a, bf16* c, std::size_t k);
}  // namespace avx2

// One build of every primitive. Read the table once per call of the caller,
// not once per element.
struct VecKernels {
  void (*dot_f32)(const float*, const float*, float*, std::size_t);
  void (*dot_f16)(const f16*, const f16*, float*, std::size_t);
  void (*dot_bf16)(const bf16*, const bf16*, float*, std::size_t);
  void (*add_f16)(const f16*, const f16*, f16*, std::size_t);
  void (*add_bf16)(const bf16*, const bf16*, bf16*, std::size_t);
  void (*scalar_add_f16)(f16, const f16*, f16*, std::size_t);
  void (*scalar_add_bf16)(bf16, const bf16*, bf16*, std::size_t);
  // True when any entry is not the portable build.
  bool accelerated;
};

// The portable builds; usable on every processor (tests compare against it).
const VecKernels& portable_vec_kernels();

// The AVX2 builds where the processor has AVX2 (the f16 entries stay portable
// without F16C); the portable table elsewhere. Chosen on the first call.
const VecKernels& vec_kernels();

}  // namespace tessra_core
