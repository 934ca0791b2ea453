// View operations of Tensor: narrow, chunk, unfold, broadcasting, transposition,
// permutation, squeeze and unsqueeze. Each builds a new layout over the input's
// storage cell and never reads or locks the storage; the only exception is
// squeeze_dims with several dimensions, which goes through reshape.
#include <algorithm>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"

namespace tessra_core {
namespace {

// The number of windows of `size` elements every `step` positions along a
// dimension of n (size <= n, step >= 1). The count is defined in single
// precision; from n = 2^23 on that can exceed the exact count and put the last
// windows past the end of the dimension, so it is capped at the exact count.
std::size_t window_count(std::size_t n, std::size_t size, std::size_t step) {
  const std::size_t exact = (n - size) / step + 1;
  const float diff = static_cast<float>(n) - static_cast<float>(size);
  const float quotient = diff / static_cast<float>(step);
  const float count = quotient + 1.0f;
  // 2^64: the first float that does not fit a 64-bit size.
  if (!(count < 18446744073709551616.0f)) return exact;
  return std::min(static_cast<std::size_t>(count), exact);
}

std::vector<std::size_t> without(const std::vector<std::size_t>& xs, std::size_t i) {
  std::vector<std::size_t> out = xs;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

}  // namespace

Result<Tensor> Tensor::narrow(Dim dim, std::size_t start, std::size_t len) const {
  const std::size_t d = TRY(dim.to_index(shape(), "narrow"));
  const std::size_t dim_len = dims()[d];
  if (start > dim_len) {
    return tl::unexpected(
        Error::narrow_invalid_arguments(shape(), d, start, len, "start > dim_len"));
  }
  // start + len > dim_len, written so that a huge len cannot wrap around.
  if (len > dim_len - start) {
    return tl::unexpected(
        Error::narrow_invalid_arguments(shape(), d, start, len, "start + len > dim_len"));
  }
  if (start == 0 && len == dim_len) return *this;
  Layout layout = TRY(inner_->layout.narrow(d, start, len));
  return view_with_layout(std::move(layout), BackpropOp::new1(*this, "narrow"));
}

Result<std::vector<Tensor>> Tensor::chunk(std::size_t chunks, Dim dim) const {
  const std::size_t d = TRY(dim.to_index(shape(), "chunk"));
  if (chunks == 0) {
    return tl::unexpected(
        Error::msg(std::string("chunk: the number of chunks must be at least 1")));
  }
  const std::size_t size = dims()[d];
  std::vector<Tensor> pieces;
  if (size < chunks) {
    // Fewer positions than chunks: one position each, never an empty piece.
    pieces.reserve(size);
    for (std::size_t i = 0; i < size; ++i) pieces.push_back(TRY(narrow(d, i, 1)));
    return pieces;
  }
  const std::size_t base = size / chunks;
  const std::size_t extra = size % chunks;
  pieces.reserve(chunks);
  std::size_t start = 0;
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t len = k < extra ? base + 1 : base;
    pieces.push_back(TRY(narrow(d, start, len)));
    start += len;
  }
  return pieces;
}

Result<Tensor> Tensor::unfold(std::size_t dim, std::size_t size, std::size_t step) const {
  std::vector<std::size_t> sizes = dims();
  std::vector<std::size_t> strides = stride();
  const std::size_t d = TRY(Dim(dim).to_index(shape(), "unfold"));
  const std::size_t n = sizes[d];
  if (size > n) {
    return tl::unexpected(Error::msg("unsqueeze: maximum size for tensor at dimension " +
                                     std::to_string(d) + " is " + std::to_string(n) +
                                     " but size is " + std::to_string(size)));
  }
  if (step == 0) {
    return tl::unexpected(Error::msg(std::string("unfold: the step must be at least 1")));
  }
  // The new last dimension walks one window with the dimension's own stride;
  // the dimension itself now steps from window to window.
  sizes.push_back(size);
  strides.push_back(strides[d]);
  sizes[d] = window_count(n, size, step);
  strides[d] *= step;
  return view_with_layout(
      Layout(Shape(std::move(sizes)), std::move(strides), layout().start_offset()),
      BackpropOp::new1(*this, "reshape"));
}

Result<Tensor> Tensor::broadcast_as(const Shape& shape) const {
  Layout layout = TRY(inner_->layout.broadcast_as(shape));
  return view_with_layout(std::move(layout), BackpropOp::new1(*this, "broadcast"));
}

Result<Tensor> Tensor::broadcast_left(const Shape& left) const {
  std::vector<std::size_t> target = left.dims();
  target.insert(target.end(), dims().begin(), dims().end());
  return broadcast_as(Shape(std::move(target)));
}

Result<Tensor> Tensor::transpose(Dim dim0, Dim dim1) const {
  const std::size_t d0 = TRY(dim0.to_index(shape(), "transpose"));
  const std::size_t d1 = TRY(dim1.to_index(shape(), "transpose"));
  if (d0 == d1) return *this;
  Layout layout = TRY(inner_->layout.transpose(d0, d1));
  return view_with_layout(std::move(layout), BackpropOp::new1(*this, "transpose"));
}

Result<Tensor> Tensor::t() const {
  const std::size_t r = rank();
  if (r < 2) return tl::unexpected(Error::unexpected_rank(2, r, shape()));
  return transpose(r - 2, r - 1);
}

Result<Tensor> Tensor::permute(const Dims& dims) const {
  const std::vector<std::size_t> order = TRY(dims.to_indexes(shape(), "permute"));
  // Refuses a list of the wrong length or one that leaves a dimension out.
  Layout layout = TRY(inner_->layout.permute(order));
  return view_with_layout(std::move(layout), BackpropOp::new1(*this, "permute"));
}

Result<Tensor> Tensor::squeeze(Dim dim) const {
  const std::size_t d = TRY(dim.to_index(shape(), "squeeze"));
  if (dims()[d] != 1) return *this;
  return view_with_layout(
      Layout(Shape(without(dims(), d)), without(stride(), d), layout().start_offset()),
      BackpropOp::new1(*this, "reshape"));
}

Result<Tensor> Tensor::unsqueeze(Dim dim) const {
  const std::size_t p = TRY(dim.to_index_plus_one(shape(), "unsqueeze"));
  std::vector<std::size_t> sizes = dims();
  std::vector<std::size_t> strides = stride();
  // Any stride serves a size-1 dimension; take the one of the dimension that
  // moves right (1 when appending) so the layout stays contiguous if it was.
  const std::size_t s = p < strides.size() ? strides[p] : 1;
  sizes.insert(sizes.begin() + static_cast<std::ptrdiff_t>(p), 1);
  strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(p), s);
  return view_with_layout(
      Layout(Shape(std::move(sizes)), std::move(strides), layout().start_offset()),
      BackpropOp::new1(*this, "reshape"));
}

Result<Tensor> Tensor::squeeze_dims(const std::vector<std::size_t>& dims) const {
  if (dims.empty()) return *this;
  if (dims.size() == 1) return squeeze(dims[0]);
  std::vector<std::size_t> kept;
  const std::vector<std::size_t>& sizes = this->dims();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (std::find(dims.begin(), dims.end(), i) == dims.end()) kept.push_back(sizes[i]);
  }
  return reshape(Shape(std::move(kept)));
}

}  // namespace tessra_core
