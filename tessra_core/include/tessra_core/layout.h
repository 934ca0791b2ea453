// Where a tensor's elements sit in its storage.
//
// Dimension conventions, once for the whole library: a Layout is a Shape, one
// stride per dimension and a start offset, all counted in elements. The element
// with indices (i0, ..., ik) lives at start_offset + i0*stride[0] + ... +
// ik*stride[k]. A broadcast dimension has stride 0. Elements are enumerated in
// row-major order (last dimension fastest) by every walk over a layout.
//
// Layouts are immutable values, safe to share between threads; the view
// operations return new layouts and never touch storage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/error.h"
#include "tessra_core/shape.h"
#include "tessra_core/strided_index.h"

namespace tessra_core {

class Layout {
 public:
  // The stride list should be as long as the shape's rank: the contiguity
  // tests answer false otherwise, and the view operations and walks treat it
  // as a broken invariant (Panic).
  Layout(Shape shape, std::vector<std::size_t> stride, std::size_t start_offset)
      : shape_(std::move(shape)), stride_(std::move(stride)), start_offset_(start_offset) {}

  // Row-major strides of the shape, from start_offset (or 0).
  static Layout contiguous_with_offset(const Shape& shape, std::size_t start_offset);
  static Layout contiguous(const Shape& shape) { return contiguous_with_offset(shape, 0); }

  const Shape& shape() const { return shape_; }
  const std::vector<std::size_t>& dims() const { return shape_.dims(); }
  std::size_t rank() const { return shape_.rank(); }
  const std::vector<std::size_t>& stride() const { return stride_; }
  std::size_t start_offset() const { return start_offset_; }

  // Row-major (resp. column-major) contiguity; dimensions of size 0 or 1 are not
  // checked against their stride. True for rank 0.
  bool is_contiguous() const;
  bool is_fortran_contiguous() const;

  // (start_offset, start_offset + element count) when is_contiguous holds.
  std::optional<std::pair<std::size_t, std::size_t>> contiguous_offsets() const;

  // len consecutive indices of dim from start. DimensionOutOfRange (op
  // "narrow") or NarrowInvalidArguments.
  [[nodiscard]] Result<Layout> narrow(std::size_t dim, std::size_t start, std::size_t len) const;
  // New dimension i is old dimension dims[i]; dims must be a permutation of
  // 0 .. rank-1, else a Message.
  [[nodiscard]] Result<Layout> permute(const std::vector<std::size_t>& dims) const;
  // Swaps two dimensions; UnexpectedRank when either is not below the rank.
  [[nodiscard]] Result<Layout> transpose(std::size_t dim1, std::size_t dim2) const;
  // A view as the larger target shape: new leading dimensions and size-1
  // dimensions get stride 0. CannotBroadcast otherwise.
  [[nodiscard]] Result<Layout> broadcast_as(const Shape& target) const;

  // The offsets of every element. The index borrows this layout's lists, so it
  // must not outlive the layout (hence no call on a temporary).
  StridedIndex strided_index() const&;
  StridedIndex strided_index() const&& = delete;

  // The layout as contiguous runs: trailing dimensions fuse while their stride
  // equals the run length so far; size-1 dimensions always fuse. A
  // BlocksByIndex result borrows this layout's lists like strided_index.
  StridedBlocks strided_blocks() const&;
  StridedBlocks strided_blocks() const&& = delete;

  // The distance between rows when dims dim .. rank-1 are packed row-major and
  // the leading dimensions chain into one row index; none otherwise, or when
  // dim > rank. For dim 0 it is the element count.
  std::optional<std::size_t> outer_stride_for_dim(std::size_t dim) const;

  friend bool operator==(const Layout&, const Layout&) = default;

 private:
  void check_stride_rank() const;

  Shape shape_;
  std::vector<std::size_t> stride_;
  std::size_t start_offset_;
};

// True when every element the layout addresses lies below buffer_len (always
// true for a layout with a dimension of size 0). False when the stride list
// does not match the rank or the furthest offset overflows.
[[nodiscard]] bool layout_in_bounds(const Layout& layout, std::size_t buffer_len);

// Debug text: "Layout { shape: [2, 3], stride: [3, 1], start_offset: 0 }".
std::string to_string(const Layout& l);

}  // namespace tessra_core
