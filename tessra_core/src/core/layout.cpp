#include "tessra_core/layout.h"

#include <algorithm>
#include <span>

#include "tessra_core/cpu/nditer.h"

namespace tessra_core {
namespace {

std::string join(std::span<const std::size_t> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(xs[i]);
  }
  out += ']';
  return out;
}

}  // namespace

Layout Layout::contiguous_with_offset(const Shape& shape, std::size_t start_offset) {
  return Layout(shape, shape.stride_contiguous(), start_offset);
}

void Layout::check_stride_rank() const {
  if (stride_.size() != shape_.rank()) {
    throw Panic("layout with " + std::to_string(stride_.size()) + " strides for shape " +
                to_string(shape_));
  }
}

bool Layout::is_contiguous() const {
  const auto& dims = shape_.dims();
  if (dims.size() != stride_.size()) return false;
  std::size_t expected = 1;
  for (std::size_t d = dims.size(); d-- > 0;) {
    if (dims[d] > 1 && stride_[d] != expected) return false;
    expected *= dims[d];
  }
  return true;
}

bool Layout::is_fortran_contiguous() const {
  const auto& dims = shape_.dims();
  if (dims.size() != stride_.size()) return false;
  std::size_t expected = 1;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] > 1 && stride_[d] != expected) return false;
    expected *= dims[d];
  }
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> Layout::contiguous_offsets() const {
  if (!is_contiguous()) return std::nullopt;
  return std::pair{start_offset_, start_offset_ + shape_.elem_count()};
}

Result<Layout> Layout::narrow(std::size_t dim, std::size_t start, std::size_t len) const {
  check_stride_rank();
  const auto& dims = shape_.dims();
  if (dim >= dims.size()) {
    return tl::unexpected(
        Error::dimension_out_of_range(shape_, static_cast<int32_t>(dim), "narrow"));
  }
  // start + len > size, with an overflowing sum counting as greater.
  if (start > dims[dim] || len > dims[dim] - start) {
    return tl::unexpected(
        Error::narrow_invalid_arguments(shape_, dim, start, len, "start + len > dim_len"));
  }
  std::vector<std::size_t> new_dims = dims;
  new_dims[dim] = len;
  return Layout(Shape(std::move(new_dims)), stride_, start_offset_ + start * stride_[dim]);
}

Result<Layout> Layout::permute(const std::vector<std::size_t>& dims) const {
  check_stride_rank();
  const std::size_t rank = shape_.rank();
  bool is_permutation = dims.size() == rank;
  if (is_permutation) {
    std::vector<bool> seen(rank, false);
    for (std::size_t d : dims) {
      if (d >= rank || seen[d]) {
        is_permutation = false;
        break;
      }
      seen[d] = true;
    }
  }
  if (!is_permutation) {
    return tl::unexpected(Error::msg("dimension mismatch in permute, tensor " +
                                     join(shape_.dims()) + ", dims: " + join(dims)));
  }
  std::vector<std::size_t> new_dims(rank), new_stride(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    new_dims[i] = shape_.dims()[dims[i]];
    new_stride[i] = stride_[dims[i]];
  }
  return Layout(Shape(std::move(new_dims)), std::move(new_stride), start_offset_);
}

Result<Layout> Layout::transpose(std::size_t dim1, std::size_t dim2) const {
  check_stride_rank();
  const std::size_t rank = shape_.rank();
  if (dim1 >= rank || dim2 >= rank) {
    return tl::unexpected(Error::unexpected_rank(std::max(dim1, dim2), rank, shape_));
  }
  std::vector<std::size_t> new_dims = shape_.dims();
  std::vector<std::size_t> new_stride = stride_;
  std::swap(new_dims[dim1], new_dims[dim2]);
  std::swap(new_stride[dim1], new_stride[dim2]);
  return Layout(Shape(std::move(new_dims)), std::move(new_stride), start_offset_);
}

Result<Layout> Layout::broadcast_as(const Shape& target) const {
  check_stride_rank();
  const auto& dims = shape_.dims();
  const auto& tdims = target.dims();
  if (tdims.size() < dims.size()) {
    return tl::unexpected(Error::cannot_broadcast(shape_, target));
  }
  const std::size_t added = tdims.size() - dims.size();
  std::vector<std::size_t> stride(tdims.size(), 0);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == tdims[added + i]) {
      stride[added + i] = stride_[i];
    } else if (dims[i] == 1) {
      stride[added + i] = 0;
    } else {
      return tl::unexpected(Error::cannot_broadcast(shape_, target));
    }
  }
  return Layout(target, std::move(stride), start_offset_);
}

StridedIndex Layout::strided_index() const& {
  return StridedIndex(shape_.dims(), stride_, start_offset_);
}

StridedBlocks Layout::strided_blocks() const& {
  check_stride_rank();
  const auto& dims = shape_.dims();
  const std::size_t rank = dims.size();
  std::size_t block_len = 1;
  std::size_t fused = 0;
  for (std::size_t d = rank; d-- > 0;) {
    if (dims[d] == 1) {
      ++fused;
    } else if (stride_[d] == block_len) {
      block_len *= dims[d];
      ++fused;
    } else {
      break;
    }
  }
  const std::size_t outer = rank - fused;
  if (outer == 0) return StridedBlocks::OneBlock{start_offset_, block_len};
  if (outer == 1) {
    return StridedBlocks::BlocksOnOneDim{start_offset_, block_len, dims[0], stride_[0]};
  }
  const std::span<const std::size_t> outer_dims(dims.data(), outer);
  const std::span<const std::size_t> outer_stride(stride_.data(), outer);
  return StridedBlocks::BlocksByIndex{StridedIndex(outer_dims, outer_stride, start_offset_),
                                      block_len};
}

std::optional<std::size_t> Layout::outer_stride_for_dim(std::size_t dim) const {
  const auto& dims = shape_.dims();
  const std::size_t rank = dims.size();
  if (dim > rank || stride_.size() != rank) return std::nullopt;
  std::size_t expected = 1;
  for (std::size_t d = rank; d-- > dim;) {
    if (stride_[d] != expected) return std::nullopt;
    expected *= dims[d];
  }
  if (dim == 0) return expected;
  for (std::size_t j = dim - 1; j >= 1; --j) {
    if (stride_[j - 1] != stride_[j] * dims[j]) return std::nullopt;
  }
  return stride_[dim - 1];
}

std::string to_string(const Layout& l) {
  return "Layout { shape: " + join(l.dims()) + ", stride: " + join(l.stride()) +
         ", start_offset: " + std::to_string(l.start_offset()) + " }";
}

// ---- NdIter ----

NdIter::NdIter(const Layout& a, const Layout& b) {
  const auto& dims = a.dims();
  const auto& sa = a.stride();
  const auto& sb = b.stride();
  const std::size_t rank = dims.size();
  if (sa.size() != rank || sb.size() != rank) {
    throw Panic("NdIter: stride lists of " + std::to_string(sa.size()) + " and " +
                std::to_string(sb.size()) + " entries for rank " + std::to_string(rank));
  }
  off_a_ = a.start_offset();
  off_b_ = b.start_offset();
  if (rank == 0) {
    remaining_ = total_ = 1;
    return;
  }

  // Fuse left to right into at most kMaxDims entries. Past that capacity only
  // the last entry is kept (slot kMaxDims-1 is overwritten), which is all the
  // fallback needs: the inner run and the first layout dimension it covers.
  std::size_t n = 1;
  bool overflow = false;
  std::size_t inner_first_dim = 0;  // first layout dimension of the last entry
  size_[0] = dims[0];
  stride_a_[0] = sa[0];
  stride_b_[0] = sb[0];
  for (std::size_t d = 1; d < rank; ++d) {
    const std::size_t s = dims[d];
    std::size_t& last_size = size_[n - 1];
    if (last_size == 1) {
      last_size = s;
      stride_a_[n - 1] = sa[d];
      stride_b_[n - 1] = sb[d];
      inner_first_dim = d;
    } else if (s == 1) {
      continue;
    } else if (s * sa[d] == stride_a_[n - 1] && s * sb[d] == stride_b_[n - 1]) {
      last_size *= s;
      stride_a_[n - 1] = sa[d];
      stride_b_[n - 1] = sb[d];
    } else {
      if (n == kMaxDims) {
        overflow = true;
      } else {
        ++n;
      }
      size_[n - 1] = s;
      stride_a_[n - 1] = sa[d];
      stride_b_[n - 1] = sb[d];
      inner_first_dim = d;
    }
  }

  inner_len_ = size_[n - 1];
  inner_a_ = stride_a_[n - 1];
  inner_b_ = stride_b_[n - 1];
  std::size_t runs = 1;
  if (!overflow) {
    n_outer_ = n - 1;
    for (std::size_t i = 0; i < n_outer_; ++i) runs *= size_[i];
  } else {
    // The layouts' dimensions before the inner run, walked by run number.
    n_outer_ = inner_first_dim;
    fb_dims_ = dims.data();
    fb_a_ = sa.data();
    fb_b_ = sb.data();
    for (std::size_t i = 0; i < n_outer_; ++i) runs *= dims[i];
  }
  remaining_ = total_ = runs;
}

void NdIter::locate(std::size_t run, std::size_t& offset_a, std::size_t& offset_b) const {
  std::size_t a = off_a_, b = off_b_;
  for (std::size_t d = n_outer_; d-- > 0;) {
    const std::size_t i = run % fb_dims_[d];
    run /= fb_dims_[d];
    a += i * fb_a_[d];
    b += i * fb_b_[d];
  }
  offset_a = a;
  offset_b = b;
}

bool layout_in_bounds(const Layout& layout, std::size_t buffer_len) {
  const auto& dims = layout.dims();
  const auto& stride = layout.stride();
  if (stride.size() != dims.size()) return false;
  for (std::size_t d : dims) {
    if (d == 0) return true;  // no element is addressed
  }
  // The furthest element: every index at its largest value.
  std::size_t last = layout.start_offset();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    std::size_t step = 0;
    if (__builtin_mul_overflow(dims[i] - 1, stride[i], &step)) return false;
    if (__builtin_add_overflow(last, step, &last)) return false;
  }
  return last < buffer_len;
}

}  // namespace tessra_core
