#include "quantized/dense.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "tessra_core/storage.h"

namespace tessra_core::detail {

Result<Tensor> dense_matmul(const Tensor& lhs, const Tensor& rhs) {
  const std::vector<std::size_t>& ld = lhs.dims();
  const std::vector<std::size_t>& rd = rhs.dims();
  const std::size_t r = ld.size();
  if (r < 2 || rd.size() != r) {
    return tl::unexpected(Error::binary_shape_mismatch(lhs.shape(), rhs.shape(), "matmul"));
  }
  const std::size_t m = ld[r - 2];
  const std::size_t k = ld[r - 1];
  const std::size_t depth = rd[r - 2];
  const std::size_t n = rd[r - 1];
  std::vector<std::size_t> out_dims(ld.begin(), ld.end() - 1);
  out_dims.push_back(n);
  Shape out_shape(std::move(out_dims));
  if (k == 0 || out_shape.elem_count() == 0) {
    return Tensor::zeros(out_shape, lhs.dtype(), lhs.device());
  }
  std::size_t b = 1;
  std::size_t rhs_b = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) {
    b *= ld[i];
    rhs_b *= rd[i];
  }
  if (k != depth || b != rhs_b) {
    return tl::unexpected(Error::binary_shape_mismatch(lhs.shape(), rhs.shape(), "matmul"));
  }
  auto [lhs_guard, lhs_layout] = lhs.storage_and_layout();
  auto [rhs_guard, rhs_layout] = rhs.storage_and_layout();
  Storage out = TRY(lhs_guard->matmul(*rhs_guard, {b, m, n, k}, lhs_layout, rhs_layout));
  return from_storage(std::move(out), std::move(out_shape), BackpropOp(), false);
}

}  // namespace tessra_core::detail
