// Walking a strided view: StridedIndex hands out the storage offset of every
// element in row-major order (last dimension fastest), StridedBlocks cuts a
// view into equal contiguous runs. Both are single-pass and move forward only.
// Offsets and strides count elements, not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessra_core/result.h"

namespace tessra_core {

// Offsets of the elements of sizes/strides from a start offset. Each offset is
// the previous one plus a stride (a few additions at carries); the counter list
// is allocated once, at construction (not at all for rank 0).
//
// The sizes and strides are borrowed: the lists must outlive the index. One
// thread steps an index at a time.
class StridedIndex {
 public:
  // dims and stride must have the same length (a broken invariant otherwise:
  // throws Panic). A zero size makes the index empty; rank 0 hands out
  // start_offset once.
  StridedIndex(std::span<const std::size_t> dims, std::span<const std::size_t> stride,
               std::size_t start_offset)
      : dims_(dims.data()),
        stride_(stride.data()),
        rank_(dims.size()),
        counters_(dims.size(), 0),
        next_(start_offset) {
    if (dims.size() != stride.size()) {
      throw Panic("StridedIndex: " + std::to_string(dims.size()) + " sizes but " +
                  std::to_string(stride.size()) + " strides");
    }
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    remaining_ = n;
  }

  // Hands out the next offset into `offset`; false once exhausted.
  bool next(std::size_t& offset) {
    if (remaining_ == 0) return false;
    offset = next_;
    if (--remaining_ != 0) advance();
    return true;
  }

  std::optional<std::size_t> next() {
    std::size_t offset;
    if (!next(offset)) return std::nullopt;
    return offset;
  }

  // Offsets still to come.
  std::size_t remaining() const { return remaining_; }
  // The offset the next step hands out; absent once exhausted.
  std::optional<std::size_t> next_offset() const {
    if (remaining_ == 0) return std::nullopt;
    return next_;
  }

  // Range-for over the remaining offsets: for (std::size_t off : index) ...
  struct End {};
  class Iterator {
   public:
    explicit Iterator(StridedIndex* idx) : idx_(idx) { ++*this; }
    std::size_t operator*() const { return value_; }
    Iterator& operator++() {
      if (!idx_->next(value_)) idx_ = nullptr;
      return *this;
    }
    friend bool operator==(const Iterator& it, End) { return it.idx_ == nullptr; }

   private:
    StridedIndex* idx_;
    std::size_t value_ = 0;
  };
  Iterator begin() { return Iterator(this); }
  End end() { return {}; }

 private:
  // Moves next_ to the following element, last dimension first. Only called
  // while offsets remain, so some dimension always takes the carry.
  void advance() {
    for (std::size_t d = rank_; d-- > 0;) {
      const std::size_t c = counters_[d] + 1;
      if (c < dims_[d]) {
        counters_[d] = c;
        next_ += stride_[d];
        return;
      }
      next_ -= counters_[d] * stride_[d];
      counters_[d] = 0;
    }
  }

  const std::size_t* dims_;
  const std::size_t* stride_;
  std::size_t rank_;
  std::vector<std::size_t> counters_;
  std::size_t next_;
  std::size_t remaining_ = 0;
};

// A view as equal contiguous runs ("blocks"), read in order, each from its
// start for block_len elements, visits the view's elements in row-major order.
class StridedBlocks {
 public:
  // One run of len elements from start_offset.
  struct OneBlock {
    std::size_t start_offset;
    std::size_t len;
    friend bool operator==(const OneBlock&, const OneBlock&) = default;
  };
  // block_count runs of block_len elements; run b starts at
  // start_offset + b * block_stride.
  struct BlocksOnOneDim {
    std::size_t start_offset;
    std::size_t block_len;
    std::size_t block_count;
    std::size_t block_stride;
    friend bool operator==(const BlocksOnOneDim&, const BlocksOnOneDim&) = default;
  };
  // One run of block_len elements at each offset the index hands out.
  struct BlocksByIndex {
    StridedIndex block_start_index;
    std::size_t block_len;
  };

  StridedBlocks(OneBlock b) : form_(b) {}
  StridedBlocks(BlocksOnOneDim b) : form_(b) {}
  StridedBlocks(BlocksByIndex b) : form_(std::move(b)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&form_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&form_);
  }
  std::variant<OneBlock, BlocksOnOneDim, BlocksByIndex>& form() { return form_; }
  const std::variant<OneBlock, BlocksOnOneDim, BlocksByIndex>& form() const { return form_; }

 private:
  std::variant<OneBlock, BlocksOnOneDim, BlocksByIndex> form_;
};

}  // namespace tessra_core
