// Tensors built larger or smaller from an input: zero padding and repetition
// (by concatenation), coordinate grids, the upper-triangular mask, and the
// two image operations (average pooling, nearest-neighbour resizing), which
// hand their work to the CPU storage's image kernels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/tensor.h"

namespace tessra_core {

Result<Tensor> Tensor::pad_with_zeros(Dim dim, std::size_t left, std::size_t right) const {
  if (left == 0 && right == 0) return *this;
  const std::size_t d = TRY(dim.to_index(shape(), "pad_with_zeros"));
  std::vector<Tensor> parts;
  parts.reserve(3);
  std::vector<std::size_t> sizes = dims();
  if (left != 0) {
    sizes[d] = left;
    parts.push_back(TRY(Tensor::zeros(Shape(sizes), dtype(), device())));
  }
  parts.push_back(*this);
  if (right != 0) {
    sizes[d] = right;
    parts.push_back(TRY(Tensor::zeros(Shape(sizes), dtype(), device())));
  }
  return Tensor::cat(std::span<const Tensor>(parts), d);
}

Result<Tensor> Tensor::repeat(const Shape& counts) const {
  const std::size_t k = counts.rank();
  const std::size_t r = rank();
  Tensor x = *this;
  if (k > r) {
    std::vector<std::size_t> sizes(k - r, 1);
    sizes.insert(sizes.end(), dims().begin(), dims().end());
    x = TRY(reshape(Shape(std::move(sizes))));
  } else if (k == 0) {
    return *this;
  }
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t c = counts.dims()[i];
    if (c <= 1) continue;
    std::vector<Tensor> copies(c, x);
    x = TRY(Tensor::cat(std::span<const Tensor>(copies), i));
  }
  return x;
}

Result<Tensor> Tensor::avg_pool2d_with_stride(std::pair<std::size_t, std::size_t> kernel_size,
                                              std::pair<std::size_t, std::size_t> stride) const {
  const auto [b, c, h, w] = TRY(dims4());
  const auto [kh, kw] = kernel_size;
  const auto [sh, sw] = stride;
  if (h < kh || w < kw) {
    return tl::unexpected(Error::msg("kernel-size (" + std::to_string(kh) + ", " +
                                     std::to_string(kw) + ") is larger than the input size " +
                                     std::to_string(h) + "," + std::to_string(w)));
  }
  // The output size divides by the stride; an empty window has no mean.
  if (sh == 0 || sw == 0) {
    return tl::unexpected(Error::msg("avg_pool2d: stride must be at least 1, got (" +
                                     std::to_string(sh) + ", " + std::to_string(sw) + ")"));
  }
  if (kh == 0 || kw == 0) {
    return tl::unexpected(Error::msg("avg_pool2d: kernel size must be at least 1, got (" +
                                     std::to_string(kh) + ", " + std::to_string(kw) + ")"));
  }
  const std::size_t oh = (h - kh) / sh + 1;
  const std::size_t ow = (w - kw) / sw + 1;
  BackpropOp op = BackpropOp::new1(*this, "avg-pool2d");
  Storage storage = TRY([&]() -> Result<Storage> {
    auto [g, l] = storage_and_layout();
    return g->avg_pool2d(l, kernel_size, stride);
  }());
  return from_storage(std::move(storage), Shape{b, c, oh, ow}, std::move(op), false);
}

Result<Tensor> Tensor::avg_pool2d_with_stride(std::size_t kernel_size, std::size_t stride) const {
  return avg_pool2d_with_stride({kernel_size, kernel_size}, {stride, stride});
}

Result<Tensor> Tensor::interpolate2d(std::size_t target_h, std::size_t target_w) const {
  const auto [b, c, h, w] = TRY(dims4());
  (void)h;
  (void)w;
  BackpropOp op = BackpropOp::new1(*this, "upsample-nearest2d");
  Storage storage = TRY([&]() -> Result<Storage> {
    auto [g, l] = storage_and_layout();
    return g->upsample_nearest2d(l, target_h, target_w);
  }());
  return from_storage(std::move(storage), Shape{b, c, target_h, target_w}, std::move(op), false);
}

Result<Tensor> Tensor::upsample_nearest2d(std::size_t target_h, std::size_t target_w) const {
  return interpolate2d(target_h, target_w);
}

Result<std::vector<Tensor>> Tensor::meshgrid(std::span<const Tensor> inputs, bool xy_indexing) {
  if (inputs.size() < 2) return tl::unexpected(Error::needs_at_least_two_tensors("meshgrid"));
  const std::size_t n = inputs.size();
  std::vector<Tensor> order(inputs.begin(), inputs.end());
  if (xy_indexing) std::reverse(order.begin(), order.end());
  std::vector<std::size_t> lens;
  lens.reserve(n);
  for (const Tensor& t : order) lens.push_back(TRY(t.dims1()));
  std::vector<Tensor> grids;
  grids.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::size_t> sizes(n, 1);
    sizes[k] = lens[k];
    Tensor g = TRY(order[k].reshape(Shape(std::move(sizes))));
    for (std::size_t d = 0; d < n; ++d) {
      const std::size_t count = d == k ? 1 : lens[d];
      if (count <= 1) continue;
      std::vector<Tensor> copies(count, g);
      g = TRY(Tensor::cat(std::span<const Tensor>(copies), d));
    }
    grids.push_back(std::move(g));
  }
  if (xy_indexing) std::reverse(grids.begin(), grids.end());
  return grids;
}

Result<Tensor> Tensor::triu2(std::size_t n, DType dtype, Device device) {
  // The positions are 32-bit: from n = 2^32 on the list is shorter than n and
  // the reshape below refuses it.
  const auto count = static_cast<uint32_t>(n);
  Vec<uint32_t> positions(count);
  for (uint32_t i = 0; i < count; ++i) positions[i] = i;
  Tensor t = TRY(Tensor::from_vec_impl(std::move(positions), Shape(count), device, false));
  const Tensor as_row = TRY(t.reshape(Shape{1, n}));
  const Tensor as_col = TRY(t.reshape(Shape{n, 1}));
  const Tensor row = TRY(as_row.broadcast_as(Shape{n, n}));
  const Tensor col = TRY(as_col.broadcast_as(Shape{n, n}));
  Tensor mask = TRY(row.cmp(col, CompareOp::Ge));
  return mask.to_dtype(dtype);
}

}  // namespace tessra_core
