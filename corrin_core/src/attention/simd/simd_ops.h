// The vector routines of the CPU attention kernels, one table per instruction
// set level.
//
// Every level (portable::, avx2::, avx512::) fills one SimdOps record. A level
// that has no form of an operation takes the portable form for it, so every
// streaming entry of a table is callable; the three tile routines and the
// fused decode routine exist only at the AVX-512 level, the decode group
// routines from AVX2 up, and they are null elsewhere (callers then take
// another road). The active table is chosen once per process from the CPU
// features (avx.h); tests can install another one to compare levels.
//
// All routines are reentrant, allocate nothing and report nothing; operands
// are caller memory, unaligned, and every sequence operand holds at least the
// governing length. f16 operands are widened exactly to f32 and all arithmetic
// is f32.
#pragma once

#include <cstddef>

#include "tessra_core/half.h"

namespace corrin_core::attention::simd {

using tessra_core::f16;

// Element offset of row j of a key or value view from its data start:
// base + j * step (batch and head offsets folded into base).
struct RowOffset {
  std::size_t base;
  std::size_t step;
  std::size_t operator()(std::size_t j) const { return base + j * step; }
};

// Rows a decode group routine fetches towards the cache while it works (the
// next rows the kernel will read): `rows` rows of `row_bytes` bytes, row i at
// base + i * stride bytes. Row i is requested about when the routine handles
// its own i-th key. rows == 0: nothing.
struct PrefetchRows {
  const char* base = nullptr;
  std::size_t stride = 0;
  std::size_t rows = 0;
  std::size_t row_bytes = 0;
};

struct SimdOps {
  const char* name;

  // Sum of a[i] * b[i] over i < n.
  float (*dot_f32)(const float* a, const float* b, std::size_t n);
  float (*dot_f16)(const f16* a, const f16* b, std::size_t n);
  // out[r] = q . k_r over i < n, r = 0..3.
  void (*dot4_f32)(const float* q, const float* k0, const float* k1, const float* k2,
                   const float* k3, std::size_t n, float out[4]);
  void (*dot4_f16)(const f16* q, const f16* k0, const f16* k1, const f16* k2, const f16* k3,
                   std::size_t n, float out[4]);
  // acc[i] += s * v[i] for i < n.
  void (*mad_f32)(float* acc, const float* v, float s, std::size_t n);
  void (*mad_f16)(float* acc, const f16* v, float s, std::size_t n);
  // Largest element; negative infinity for n == 0.
  float (*max_f32)(const float* x, std::size_t n);
  // x[i] *= s.
  void (*scale_f32)(float* x, float s, std::size_t n);
  // dst[i] = widened src[i].
  void (*expand_f16)(float* dst, const f16* src, std::size_t n);
  // x[i] = fast_exp(x[i] - m); returns the sum of the new values.
  float (*softmax_row)(float* x, float m, std::size_t n);
  // dst[i] = f16(src[i] * s), the product rounded to nearest, ties to even.
  void (*scale_narrow_f16)(f16* dst, const float* src, float s, std::size_t n);

  // ---- tile routines (null below AVX-512) ----
  // s[i][j] = scale * sum_t q[i][t] * kt[t][j] for i < min(rows, 8) and j < n
  // rounded up to a multiple of 16 (kt needs those padding columns).
  void (*score_block)(const float* q, std::size_t rows, std::size_t d, const float* kt,
                      std::size_t ldk, float scale, std::size_t n, float* s, std::size_t lds);
  // kt[t][c] = k[key_row(j0 + c) + t] widened for t < d, c < n; columns up to
  // the next multiple of 16 become 0. d must be a multiple of 16.
  void (*expand_transpose_f16)(const f16* k, RowOffset key_row, std::size_t j0, std::size_t n,
                               std::size_t d, float* kt, std::size_t ldk);
  // acc[r][c] += sum_{j0 <= j < j1} p[r * ldp + j - j0] * v[value_row(j) + c]
  // for r < min(rows, 8), c < d; d a multiple of 16 and at most 128.
  void (*pv_tile_f16)(float* acc, std::size_t lda, std::size_t rows, std::size_t d,
                      const f16* v, RowOffset value_row, std::size_t j0, std::size_t j1,
                      const float* p, std::size_t ldp);

  // ---- decode group routines (AVX2 and AVX-512; null in the portable table) ----
  // The query heads sharing one key-value head in decode, against key and
  // value rows read in place. rows <= 8; any d.
  // s[i * lds + c] = scale * sum_{t < d} q[i * ldq + t] * k[key_row(j0 + c) + t]
  // for i < rows, c < n <= 128; q's rows hold d rounded up to a multiple of 16
  // values, the padding zero.
  void (*score_rows_f16)(const float* q, std::size_t ldq, std::size_t rows, std::size_t d,
                         const f16* k, RowOffset key_row, std::size_t j0, std::size_t n,
                         float scale, float* s, std::size_t lds, PrefetchRows pf);
  void (*score_rows_f32)(const float* q, std::size_t ldq, std::size_t rows, std::size_t d,
                         const float* k, RowOffset key_row, std::size_t j0, std::size_t n,
                         float scale, float* s, std::size_t lds, PrefetchRows pf);
  // acc[r][c] += sum_{j0 <= j < j1} p[r * ldp + j - j0] * v[value_row(j) + c]
  // for r < rows <= 8, c < d.
  void (*pv_rows_f16)(float* acc, std::size_t lda, std::size_t rows, std::size_t d,
                      const f16* v, RowOffset value_row, std::size_t j0, std::size_t j1,
                      const float* p, std::size_t ldp, PrefetchRows pf);
  void (*pv_rows_f32)(float* acc, std::size_t lda, std::size_t rows, std::size_t d,
                      const float* v, RowOffset value_row, std::size_t j0, std::size_t j1,
                      const float* p, std::size_t ldp, PrefetchRows pf);

  // ---- fused decode routine (AVX-512; null elsewhere) ----
  // Continues the online softmax of `rows` <= 8 query rows over keys
  // [j0, j1): row r's running maximum m[r], weight sum l[r] (relative to
  // m[r]) and accumulator acc[r * lda + c], c < d, become those over the
  // earlier keys and these. A row that has seen no key has m[r] = negative
  // infinity and l[r] = 0. q's rows (ldq apart) hold d values; d a multiple
  // of 16 and at most 256. Keys are scored as scale * q . k; exponentials
  // are approximate like fast_exp.
  void (*decode_rows_f16)(const float* q, std::size_t ldq, std::size_t rows, std::size_t d,
                          const f16* k, RowOffset key_row, const f16* v, RowOffset value_row,
                          std::size_t j0, std::size_t j1, float scale, float* acc,
                          std::size_t lda, float* m, float* l);
  void (*decode_rows_f32)(const float* q, std::size_t ldq, std::size_t rows, std::size_t d,
                          const float* k, RowOffset key_row, const float* v,
                          RowOffset value_row, std::size_t j0, std::size_t j1, float scale,
                          float* acc, std::size_t lda, float* m, float* l);
};

// The approximate exponential of the kernels' scalar code: input clamped to
// [-87, 87], n = round(d * log2 e) with halves away from zero, two-part ln 2
// reduction, degree-5 polynomial, scaling by 2^n through the exponent bits.
// Multiplications and additions are separate (no fused multiply-add).
float fast_exp(float d);

namespace portable {
const SimdOps& table();
}
namespace avx2 {
// Requires AVX2, FMA and F16C at run time.
const SimdOps& table();
}
namespace avx512 {
// Requires AVX-512F/BW/VL/DQ at run time.
const SimdOps& table();
}

}  // namespace corrin_core::attention::simd
