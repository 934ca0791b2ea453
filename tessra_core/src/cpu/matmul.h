// The CPU backend's batched matrix product.
//
// For each of b batches an m x k left operand (lhs) times a k x n right operand
// (rhs) gives an m x n result; the b results are returned in one new buffer,
// batch-major and row-major within a batch (element (s, i, j) at s*m*n + i*n + j).
// Operands are never copied into a contiguous form: their strides go straight
// to the general matrix-multiply routine (BLIS for F32/F64, our own packed
// kernel for F16), so transposed and broadcast views multiply in place.
//
// CpuStorage::matmul (cpu_storage.h) is the entry of the storage dispatch; the
// 2-D convolutions call MatMul::f directly.
//
// Thread-safety: a MatMul is a plain value; calls only read their operands and
// may run concurrently. The thread count is asked of get_num_threads() at every
// call: with 2 or more the routine splits one call over worker threads, with 1
// it runs on the calling thread alone.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/layout.h"
#include "tessra_core/vec.h"

namespace tessra_core {

struct MatMul {
  // The operation name of the two-operand element-type dispatch.
  static constexpr std::string_view OP = "mat_mul";

  std::array<std::size_t, 4> bmnk;  // b, m, n, k

  // The element-type dispatch: F16, F32 and F64 pairs go to f<T>; a pair of
  // different types or of one storage-only type fails with BinaryDTypeMismatch
  // ("mat_mul"); any other computable type (BF16 included: CpuStorage::matmul
  // widens BF16 before it gets here) with UnsupportedDTypeForOp ("matmul").
  [[nodiscard]] Result<CpuStorage> map(const CpuStorage& lhs, const Layout& lhs_l,
                                       const CpuStorage& rhs, const Layout& rhs_l) const;

  // The product for T = f16, float or double. lhs and rhs are the whole element
  // buffers; each operand is read from its layout's start offset on. Layouts
  // must have the same rank r >= 2 with (m, k) and (k, n) as their last two
  // dimensions. Returns b*m*n values, or the striding error of ab_skip, or an
  // error (never a read outside a buffer) when the ranks are wrong or a layout
  // reaches past its buffer. b, m or n = 0 gives an empty array without
  // reading the operands; k = 0 gives zeros.
  template <class T>
  [[nodiscard]] Result<Vec<T>> f(std::span<const T> lhs, const Layout& lhs_l,
                                 std::span<const T> rhs, const Layout& rhs_l) const;

  // The element counts between consecutive batch matrices of the lhs and of
  // the rhs (0: every batch uses the same matrix). Rank 2: (m*k, n*k); rank 3:
  // the batch strides; rank 4: the two batch dimensions must be evenly spaced
  // (or one of them of size 1), else the striding error "non-contiguous lhs"
  // (judged first) or "non-contiguous rhs"; rank 5 or more: always
  // "non-contiguous lhs". A rank below 2, different ranks or a stride list
  // shorter than its shape give UnexpectedRank.
  [[nodiscard]] Result<std::pair<std::size_t, std::size_t>> ab_skip(const Layout& lhs_l,
                                                                    const Layout& rhs_l) const;

  // The MatMulUnexpectedStriding error holding copies of both layouts, bmnk and msg.
  [[nodiscard]] Error striding_error(const Layout& lhs_l, const Layout& rhs_l,
                                     std::string msg) const;
};

extern template Result<Vec<f16>> MatMul::f<f16>(std::span<const f16>, const Layout&,
                                                std::span<const f16>, const Layout&) const;
extern template Result<Vec<float>> MatMul::f<float>(std::span<const float>, const Layout&,
                                                    std::span<const float>, const Layout&) const;
extern template Result<Vec<double>> MatMul::f<double>(std::span<const double>, const Layout&,
                                                      std::span<const double>,
                                                      const Layout&) const;

}  // namespace tessra_core
