// Arg-sort: the custom operation behind Tensor::arg_sort_last_dim and
// Tensor::sort_last_dim (declared in tensor.h, defined in sort.cpp).
//
// For every row along the last dimension it gives the positions that put the
// row in ascending or descending order, as a U32 storage of the input's
// shape. Equal values (-0 and +0 included) keep increasing position order in
// both directions; NaN values, which have no place in the order, come after
// every number in both directions, in increasing position order. Rows are
// sorted in parallel on the work-stealing pool (thread_pool.h), each by one
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "cpu/op.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

// One arg-sort, built anew for each call. Stateless apart from its two
// fields, so safe to run from several threads at once.
class ArgSort final : public CustomOp1 {
 public:
  ArgSort(bool asc, std::size_t last_dim) : asc(asc), last_dim(last_dim) {}

  // True: ascending; false: descending.
  bool asc;
  // The length of one row: the input's last dimension.
  std::size_t last_dim;

  // "argsort".
  std::string name() const override;
  // The input must be contiguous (its elements are the element count's worth
  // from the layout's start offset) and last_dim must divide the element
  // count (a broken invariant otherwise: Panic). Returns the U32 positions
  // and the layout's shape. A storage-only type: UnsupportedDTypeForOp
  // {type, "argsort"}. cuda_fwd is the default "no cuda implementation for
  // argsort".
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s,
                                                             const Layout& l) const override;
  // MetalBackend "no metal implementation for argsort".
  [[nodiscard]] Result<std::pair<MetalStorage, Shape>> metal_fwd(const MetalStorage& s,
                                                                 const Layout& l) const override;
  // Positions carry no gradient: BackwardNotSupported "argsort".
  [[nodiscard]] Result<std::optional<Tensor>> bwd(const Tensor& arg, const Tensor& res,
                                                  const Tensor& grad_res) const;
};

}  // namespace tessra_core
