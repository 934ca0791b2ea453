// Reshaping, flattening and the copying operations of Tensor: reshape,
// flatten_, flatten_all, contiguous, force_contiguous and copy.
//
// A reshape of a contiguous tensor is a view; everything else that needs the
// elements in row-major order copies them into new storage under the input's
// storage read lock, taken only once the destination exists.
#include <utility>
#include <vector>

#include "tessra_core/tensor.h"

namespace tessra_core {
namespace {

// New storage of `shape` (same element count as t) holding t's elements in
// row-major order of t's layout. The allocation comes first, so a type that
// cannot be allocated fails before any lock is taken.
Result<Storage> row_major_copy(const Tensor& t, const Shape& shape) {
  Storage dst = TRY(alloc_uninit(t.device(), shape, t.dtype()));
  const StorageReadGuard src = t.storage();
  TRY(src->copy_strided_src(dst, 0, t.layout()));
  return dst;
}

}  // namespace

Result<Tensor> Tensor::reshape(const ShapeWithOneHole& shape_arg) const {
  const std::size_t n = elem_count();
  Shape new_shape = TRY(shape_arg.into_shape(n));
  if (new_shape.elem_count() != n) {
    return tl::unexpected(Error::binary_shape_mismatch(shape(), new_shape, "reshape"));
  }
  BackpropOp op = BackpropOp::new1(*this, "reshape");
  if (is_contiguous()) {
    return view_with_layout(Layout::contiguous_with_offset(new_shape, layout().start_offset()),
                            std::move(op));
  }
  Storage dst = TRY(row_major_copy(*this, new_shape));
  return from_storage(std::move(dst), std::move(new_shape), std::move(op), false);
}

Result<Tensor> Tensor::flatten_(std::optional<Dim> start_dim, std::optional<Dim> end_dim) const {
  if (rank() == 0) return reshape(Shape({1}));
  std::size_t first = 0;
  if (start_dim) first = TRY(start_dim->to_index(shape(), "flatten"));
  std::size_t last = rank() - 1;
  if (end_dim) last = TRY(end_dim->to_index(shape(), "flatten"));
  if (first >= last) return *this;
  const std::vector<std::size_t>& sizes = dims();
  std::vector<std::size_t> merged(sizes.begin(),
                                  sizes.begin() + static_cast<std::ptrdiff_t>(first));
  std::size_t product = 1;
  for (std::size_t i = first; i <= last; ++i) product *= sizes[i];
  merged.push_back(product);
  merged.insert(merged.end(), sizes.begin() + static_cast<std::ptrdiff_t>(last) + 1, sizes.end());
  return reshape(Shape(std::move(merged)));
}

Result<Tensor> Tensor::flatten_all() const {
  if (rank() == 0) return reshape(Shape({1}));
  if (rank() == 1) return *this;
  return reshape(Shape(elem_count()));
}

Result<Tensor> Tensor::contiguous() const {
  if (is_contiguous()) return *this;
  return force_contiguous();
}

Result<Tensor> Tensor::force_contiguous() const {
  Storage dst = TRY(row_major_copy(*this, shape()));
  return from_storage(std::move(dst), shape(), BackpropOp::new1(*this, "copy"), false);
}

Result<Tensor> Tensor::copy() const {
  BackpropOp op = BackpropOp::new1(*this, "copy");
  // The whole buffer is duplicated, elements outside this view included, so
  // the unchanged layout stays valid over the duplicate.
  Storage duplicate = TRY(storage()->try_clone(layout()));
  auto cell = std::make_shared<SharedStorage>(std::move(duplicate));
  return Tensor(std::make_shared<const Tensor_>(Tensor_{TensorId::new_(), std::move(cell), layout(),
                                                        std::move(op), false, dtype(), device()}));
}

}  // namespace tessra_core
