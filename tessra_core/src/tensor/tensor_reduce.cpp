// Tensor reductions: sums, extrema and their positions, means, and the
// cumulative sum (a product with a triangular matrix of ones).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

// The input's sizes with every reduced dimension replaced by 1.
std::vector<std::size_t> kept_dims(const Tensor& t, const std::vector<std::size_t>& dims) {
  std::vector<std::size_t> out = t.dims();
  for (std::size_t d : dims) out[d] = 1;
  return out;
}

// One storage reduction under the input's shared lock, wrapped as a fresh
// tensor of the kept-dims shape.
Result<Tensor> reduce_keepdim(const Tensor& t, ReductionKind kind,
                              const std::vector<std::size_t>& dims) {
  Storage storage = TRY([&]() -> Result<Storage> {
    auto [guard, layout] = t.storage_and_layout();
    return guard->reduce_op(kind, layout, dims);
  }());
  // Index kinds never carry gradients.
  BackpropOp op = (kind == ReductionKind::ArgMin || kind == ReductionKind::ArgMax)
                      ? BackpropOp()
                      : BackpropOp::new1(t, std::string(to_string(kind)));
  return from_storage(std::move(storage), Shape(kept_dims(t, dims)), std::move(op), false);
}

}  // namespace

Result<Tensor> Tensor::sum_impl(const Dims& dims, bool keepdim) const {
  const std::vector<std::size_t> resolved = TRY(dims.to_indexes(shape(), "sum"));
  Tensor summed = TRY(reduce_keepdim(*this, ReductionKind::Sum, resolved));
  if (keepdim) return summed;
  return summed.squeeze_dims(resolved);
}

Result<Tensor> Tensor::reduce_impl(Dim dim, bool keepdim, ReductionKind kind) const {
  const std::size_t d = TRY(dim.to_index(shape(), to_string(kind)));
  Tensor reduced = TRY(reduce_keepdim(*this, kind, {d}));
  if (keepdim) return reduced;
  return reduced.squeeze(d);
}

namespace {

Result<Tensor> mean_impl(const Tensor& t, Dim dim, bool keepdim, std::string_view op) {
  const std::size_t d = TRY(dim.to_index(t.shape(), op));
  const double factor = 1.0 / static_cast<double>(static_cast<uint64_t>(t.dims()[d]));
  Tensor summed = TRY(t.sum_impl(std::vector<std::size_t>{d}, keepdim));
  return summed.affine(factor, 0.0);
}

}  // namespace

Result<Tensor> Tensor::mean(Dim dim) const { return mean_impl(*this, dim, false, "mean"); }

Result<Tensor> Tensor::mean_keepdim(Dim dim) const {
  return mean_impl(*this, dim, true, "mean-keepdim");
}

Result<Tensor> Tensor::sum_all() const {
  std::vector<std::size_t> all(rank());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return sum_impl(all, false);
}

Result<Tensor> Tensor::mean_all() const {
  Tensor summed = TRY(sum_all());
  return summed.affine(1.0 / static_cast<double>(elem_count()), 0.0);
}

Result<Tensor> Tensor::min_all() const {
  if (rank() == 0) return *this;
  Tensor flat = TRY(flatten_all());
  return flat.reduce_impl(0, false, ReductionKind::Min);
}

Result<Tensor> Tensor::cumsum(Dim dim) const {
  const std::size_t d = TRY(dim.to_index(shape(), "cumsum"));
  if (rank() == 0) return *this;  // unreachable: no dimension resolves at rank 0
  const std::size_t n = TRY(this->dim(d));
  Tensor upper = TRY(Tensor::triu2(n, dtype(), device()));
  if (rank() == 1) {
    Tensor row = TRY(unsqueeze(0));
    Tensor product = TRY(row.matmul(upper));
    return product.squeeze(0);
  }
  const std::size_t last = rank() - 1;
  Tensor swapped = TRY(transpose(d, last));
  Tensor product = TRY(swapped.broadcast_matmul(upper));
  return product.transpose(d, last);
}

}  // namespace tessra_core
