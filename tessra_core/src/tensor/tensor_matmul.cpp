// Tensor matrix products: the batched product of equal-rank operands and the
// form that broadcasts leading (batch) dimensions first.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "tensor/read_locks.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

std::size_t product(const std::vector<std::size_t>& dims, std::size_t end) {
  std::size_t p = 1;
  for (std::size_t i = 0; i < end; ++i) p *= dims[i];
  return p;
}

}  // namespace

Result<Tensor> Tensor::matmul(const Tensor& rhs) const {
  const std::size_t r = rank();
  if (r < 2 || rhs.rank() != r) {
    return tl::unexpected(Error::binary_shape_mismatch(shape(), rhs.shape(), "matmul"));
  }
  const std::vector<std::size_t>& ld = dims();
  const std::vector<std::size_t>& rd = rhs.dims();
  const std::size_t m = ld[r - 2];
  const std::size_t k = ld[r - 1];
  const std::size_t k2 = rd[r - 2];
  const std::size_t n = rd[r - 1];
  std::vector<std::size_t> out(ld.begin(), ld.end() - 2);
  out.push_back(m);
  out.push_back(n);
  Shape out_shape(std::move(out));

  // Nothing to multiply: zeros of the result shape, whatever else the
  // operands say.
  if (k == 0 || out_shape.elem_count() == 0) {
    return Tensor::zeros(out_shape, dtype(), device());
  }

  const std::size_t b = product(ld, r - 2);
  if (k != k2 || b != product(rd, r - 2)) {
    return tl::unexpected(Error::binary_shape_mismatch(shape(), rhs.shape(), "matmul"));
  }

  Storage result = TRY([&]() -> Result<Storage> {
    const ReadLocks locks{this, &rhs};
    return locks[0].matmul(locks[1], std::array<std::size_t, 4>{b, m, n, k}, layout(),
                           rhs.layout());
  }());
  BackpropOp op = BackpropOp::new2(*this, rhs, "matmul");
  return from_storage(std::move(result), std::move(out_shape), std::move(op), false);
}

Result<Tensor> Tensor::broadcast_matmul(const Tensor& rhs) const {
  auto [lhs_target, rhs_target] = TRY(shape().broadcast_shape_matmul(rhs.shape()));
  std::optional<Tensor> lhs_b;
  if (shape() != lhs_target) {
    Tensor view = TRY(broadcast_as(lhs_target));
    lhs_b = TRY(view.contiguous());
  }
  std::optional<Tensor> rhs_b;
  if (rhs.shape() != rhs_target) {
    Tensor view = TRY(rhs.broadcast_as(rhs_target));
    rhs_b = TRY(view.contiguous());
  }
  const Tensor& l = lhs_b ? *lhs_b : *this;
  const Tensor& r = rhs_b ? *rhs_b : rhs;
  return l.matmul(r);
}

}  // namespace tessra_core
