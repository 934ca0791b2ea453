// The general matrix-multiply routine for binary16 operands, with any row and
// column strides (zero and negative ones included). Operands are widened to
// f32 while they are packed, products accumulate in f32 and each result is
// rounded once to binary16.
//
// It takes the same arguments, in the same order, as the f32/f64 routine the
// matrix product calls (cpu/matmul.cpp), so both sit behind one call.
#pragma once

#include <cstddef>

#include "tessra_core/half.h"

namespace tessra_core {

// How one call may spread its work: threads <= 1 keeps it on the calling thread
// (the work-stealing pool is not touched); t >= 2 lets at most t threads of the
// process-wide work-stealing pool (the caller included) share it.
struct GemmParallelism {
  std::size_t threads = 1;
};

// dst(i, j) = alpha * dst(i, j) + beta * sum over l of lhs(i, l) * rhs(l, j)
// for i < m, j < n, where X(i, j) is X[i * X_rs + j * X_cs]. When read_dst is
// false the old destination is neither read nor scaled (dst = beta * product),
// so it may hold anything. The conjugation settings have no effect on real
// values and are taken for the common call form only. k = 0 gives alpha * dst
// (or zeros). Every element addressed must lie in its buffer; the destination
// elements must not alias each other or the operands.
//
// The summation order of each result element does not depend on the thread
// count, so results are identical for every parallelism.
void gemm_f16(std::size_t m, std::size_t n, std::size_t k, f16* dst, std::ptrdiff_t dst_cs,
              std::ptrdiff_t dst_rs, bool read_dst, const f16* lhs, std::ptrdiff_t lhs_cs,
              std::ptrdiff_t lhs_rs, const f16* rhs, std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs,
              f16 alpha, f16 beta, bool conj_dst, bool conj_lhs, bool conj_rhs,
              GemmParallelism parallelism);

// The packing conversion: dst[i] = src[i * stride].to_f32() for i < n, with the
// same bits as f16::to_f32 for every input (NaNs arrive quiet), branch-free.
void widen_f16(const f16* src, std::ptrdiff_t stride, std::size_t n, float* dst);

}  // namespace tessra_core
