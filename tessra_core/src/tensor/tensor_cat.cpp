// Concatenation and stacking of tensors.
//
// cat validates the whole list, then copies by one of three roads: rows of
// every input straight into their place (inputs that are contiguous or packed
// from the concatenation dimension inwards, such as narrowed cache buffers),
// an element-order copy of each input into consecutive ranges (dimension 0),
// or that copy over views with dimension 0 and the concatenation dimension
// swapped, the result swapped back.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/device_ops.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

constexpr std::size_t kMaxRecordInputs = 3;

bool any_tracks(std::span<const Tensor> ts) {
  for (const Tensor& t : ts) {
    if (t.track_op()) return true;
  }
  return false;
}

// The concatenation record over at most three inputs (see cat for longer lists).
BackpropOp cat_record(std::span<const Tensor> ts) {
  switch (ts.size()) {
    case 1: return BackpropOp::new1(ts[0], "cat");
    case 2: return BackpropOp::new2(ts[0], ts[1], "cat");
    case 3: return BackpropOp::new3(ts[0], ts[1], ts[2], "cat");
    default: return BackpropOp();
  }
}

// Element type, device, rank and off-dimension sizes of input k against the
// first input, in that order; the copying roads check them again because
// they can be reached with any list.
Result<void> check_input(const Tensor& first, const Tensor& t, std::size_t k, std::size_t dim) {
  if (t.dtype() != first.dtype()) {
    return tl::unexpected(Error::binary_dtype_mismatch(first.dtype(), t.dtype(), "cat"));
  }
  if (t.device() != first.device()) {
    return tl::unexpected(
        Error::binary_device_mismatch(location(first.device()), location(t.device()), "cat"));
  }
  if (t.rank() != first.rank()) {
    return tl::unexpected(Error::unexpected_rank(first.rank(), t.rank(), t.shape()));
  }
  for (std::size_t i = 0; i < first.rank(); ++i) {
    if (i != dim && t.dims()[i] != first.dims()[i]) {
      return tl::unexpected(Error::cat_shape_mismatch(i, first.shape(), k + 1, t.shape()));
    }
  }
  return {};
}

// One two-dimensional copy per input: in every outer row of the result,
// input k fills its width right after the widths of inputs 0 .. k-1.
Result<Tensor> cat_contiguous(std::span<const Tensor> ts, std::size_t dim) {
  const Tensor& first = ts[0];
  std::vector<std::size_t> out = first.dims();
  out[dim] = 0;
  for (std::size_t k = 0; k < ts.size(); ++k) {
    TRY(check_input(first, ts[k], k, dim));
    out[dim] += ts[k].dims()[dim];
  }
  std::size_t inner = 1;
  for (std::size_t i = dim + 1; i < out.size(); ++i) inner *= out[i];
  const std::size_t dst_stride = out[dim] * inner;
  BackpropOp op = any_tracks(ts) ? cat_record(ts) : BackpropOp();
  Shape shape(std::move(out));
  Storage storage = TRY(alloc_uninit(first.device(), shape, first.dtype()));
  std::size_t dst_offset = 0;
  for (const Tensor& t : ts) {
    std::size_t rows = 1;
    for (std::size_t i = 0; i < dim; ++i) rows *= t.dims()[i];
    const std::size_t width = t.dims()[dim] * inner;
    const std::size_t src_stride =
        t.is_contiguous() ? width : t.layout().outer_stride_for_dim(dim).value_or(width);
    {
      auto [guard, layout] = t.storage_and_layout();
      TRY(guard->copy2d(storage, rows, width, src_stride, dst_stride, layout.start_offset(),
                        dst_offset));
    }
    dst_offset += width;
  }
  return from_storage(std::move(storage), std::move(shape), std::move(op), false);
}

// One element-order copy per input into consecutive ranges of the result.
Result<Tensor> cat0(std::span<const Tensor> ts) {
  if (ts.empty()) return tl::unexpected(Error::needs_at_least_one_tensor("cat"));
  if (ts.size() == 1) return ts[0];
  const Tensor& first = ts[0];
  std::vector<std::size_t> out = first.dims();
  out[0] = 0;
  std::vector<std::size_t> offsets{0};
  for (std::size_t k = 0; k < ts.size(); ++k) {
    TRY(check_input(first, ts[k], k, 0));
    out[0] += ts[k].dims()[0];
    offsets.push_back(offsets.back() + ts[k].elem_count());
  }
  BackpropOp op = any_tracks(ts) ? cat_record(ts) : BackpropOp();
  Shape shape(std::move(out));
  Storage storage = TRY(alloc_uninit(first.device(), shape, first.dtype()));
  for (std::size_t k = 0; k < ts.size(); ++k) {
    auto [guard, layout] = ts[k].storage_and_layout();
    TRY(guard->copy_strided_src(storage, offsets[k], layout));
  }
  return from_storage(std::move(storage), std::move(shape), std::move(op), false);
}

Result<Tensor> cat_checked(std::span<const Tensor> ts, std::size_t dim);

// The record of a concatenation holds every input. Longer lists than a record
// can hold are joined in groups, so every record stays exact: the first three
// inputs are joined, then that result with the rest. Only lists with an input
// that tracks gradients take this road.
Result<Tensor> cat_in_groups(std::span<const Tensor> ts, std::size_t dim) {
  std::vector<Tensor> rest;
  rest.reserve(ts.size() - kMaxRecordInputs + 1);
  rest.push_back(TRY(cat_checked(ts.first(kMaxRecordInputs), dim)));
  for (std::size_t k = kMaxRecordInputs; k < ts.size(); ++k) rest.push_back(ts[k]);
  return cat_checked(rest, dim);
}

// cat after its shape checks: the choice of copy road.
Result<Tensor> cat_checked(std::span<const Tensor> ts, std::size_t dim) {
  if (ts.size() > kMaxRecordInputs && any_tracks(ts)) return cat_in_groups(ts, dim);
  bool rows_road = true;
  for (const Tensor& t : ts) {
    if (!t.is_contiguous() && !t.layout().outer_stride_for_dim(dim).has_value()) {
      rows_road = false;
      break;
    }
  }
  if (rows_road) return cat_contiguous(ts, dim);
  if (dim == 0) return cat0(ts);
  std::vector<Tensor> swapped;
  swapped.reserve(ts.size());
  for (const Tensor& t : ts) swapped.push_back(TRY(t.transpose(0, dim)));
  Tensor joined = TRY(cat0(swapped));
  return joined.transpose(0, dim);
}

}  // namespace

Result<Tensor> Tensor::cat(std::span<const Tensor> inputs, Dim dim) {
  if (inputs.empty()) return tl::unexpected(Error::needs_at_least_one_tensor("cat"));
  if (inputs.size() == 1) return inputs[0];
  const Tensor& first = inputs[0];
  const std::size_t d = TRY(dim.to_index(first.shape(), "cat"));
  for (const Tensor& t : inputs) TRY(t.check_dim(d, "cat"));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Tensor& t = inputs[k];
    if (t.rank() != first.rank()) {
      return tl::unexpected(Error::unexpected_rank(first.rank(), t.rank(), t.shape()));
    }
    for (std::size_t i = 0; i < first.rank(); ++i) {
      if (i != d && t.dims()[i] != first.dims()[i]) {
        return tl::unexpected(Error::cat_shape_mismatch(i, first.shape(), k + 1, t.shape()));
      }
    }
  }
  return cat_checked(inputs, d);
}

Result<Tensor> Tensor::cat(std::initializer_list<Tensor> inputs, Dim dim) {
  return cat(std::span<const Tensor>(inputs.begin(), inputs.size()), dim);
}

Result<Tensor> Tensor::cat(std::span<const std::reference_wrapper<const Tensor>> inputs, Dim dim) {
  std::vector<Tensor> handles(inputs.begin(), inputs.end());
  return cat(std::span<const Tensor>(handles), dim);
}

Result<Tensor> Tensor::stack(std::span<const Tensor> inputs, Dim dim) {
  if (inputs.empty()) return tl::unexpected(Error::needs_at_least_one_tensor("stack"));
  const std::size_t d = TRY(dim.to_index_plus_one(inputs[0].shape(), "stack"));
  std::vector<Tensor> views;
  views.reserve(inputs.size());
  for (const Tensor& t : inputs) views.push_back(TRY(t.unsqueeze(d)));
  return cat(std::span<const Tensor>(views), d);
}

Result<Tensor> Tensor::stack(std::initializer_list<Tensor> inputs, Dim dim) {
  return stack(std::span<const Tensor>(inputs.begin(), inputs.size()), dim);
}

Result<Tensor> Tensor::stack(std::span<const std::reference_wrapper<const Tensor>> inputs,
                             Dim dim) {
  std::vector<Tensor> handles(inputs.begin(), inputs.end());
  return stack(std::span<const Tensor>(handles), dim);
}

// ---- Slice writes ----

Result<void> Tensor::slice_set(const Tensor& src, std::size_t dim, std::size_t offset) const {
  constexpr std::string_view kName = "slice-set";
  const std::size_t d = TRY(Dim(dim).to_index(shape(), kName));
  if (!is_contiguous()) return tl::unexpected(Error::contiguous_only(std::string(kName)));
  if (!src.is_contiguous()) return tl::unexpected(Error::contiguous_only(std::string(kName)));
  if (shares_storage_with(src)) {
    return tl::unexpected(
        Error::msg(std::string("cannot use slice_set when self and src share their storage")));
  }
  if (dtype() != src.dtype()) {
    return tl::unexpected(Error::binary_dtype_mismatch(dtype(), src.dtype(), std::string(kName)));
  }
  if (device() != src.device()) {
    return tl::unexpected(Error::binary_device_mismatch(location(device()),
                                                        location(src.device()),
                                                        std::string(kName)));
  }
  if (rank() != src.rank()) {
    return tl::unexpected(Error::unexpected_rank(rank(), src.rank(), shape()));
  }
  for (std::size_t i = 0; i < rank(); ++i) {
    const std::size_t dst_n = dims()[i];
    const std::size_t src_n = src.dims()[i];
    if (i != d) {
      if (dst_n != src_n) {
        return tl::unexpected(Error::msg("shape mismatch on dim " + std::to_string(i) + ", " +
                                         std::to_string(dst_n) + " <> " + std::to_string(src_n)));
      }
    } else if (src_n > dst_n || offset > dst_n - src_n) {
      // src_n + offset > dst_n, written so that a huge offset cannot wrap.
      return tl::unexpected(Error::msg("shape mismatch on target dim, dst: " +
                                       std::to_string(dst_n) + ", src: " + std::to_string(src_n) +
                                       " + " + std::to_string(offset)));
    }
  }
  std::size_t inner = 1;
  for (std::size_t i = d + 1; i < rank(); ++i) inner *= src.dims()[i];
  std::size_t rows = 1;
  for (std::size_t i = 0; i < d; ++i) rows *= src.dims()[i];
  const std::size_t block = src.dims()[d] * inner;
  const std::size_t dst_stride = dims()[d] * inner;
  const std::size_t src_offset = src.layout().start_offset();
  const std::size_t dst_offset = layout().start_offset() + offset * inner;
  StorageReadGuard from = src.storage();
  StorageWriteGuard to = storage_mut();
  return from->copy2d(*to, rows, block, block, dst_stride, src_offset, dst_offset);
}

}  // namespace tessra_core
