// Pairwise walk over two operands of one shape, by runs.
//
// NdIter fuses neighbouring dimensions wherever both layouts allow it (and
// drops size-1 dimensions), then hands out, run by run in row-major order, the
// storage offsets of each run's first element in A and in B. Every run has
// inner_len() elements; element j of a run sits at offset_a + j*inner_stride_a()
// and offset_b + j*inner_stride_b(). Dimensions are never reordered, so runs
// written one after the other give the row-major enumeration of the shape.
//
// All state lives in fixed arrays of kMaxDims entries; nothing is allocated.
// When the two layouts still need more than kMaxDims fused dimensions, the walk
// falls back to the layouts' own leading dimensions as the outer ones (the
// inner run is still the last fused dimension) and computes each run's offsets
// from its number, one division per outer dimension. Only then does the
// iterator read the layouts after construction, so in general it must not
// outlive them. One thread steps an iterator at a time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace tessra_core {

class Layout;

class NdIter {
 public:
  static constexpr std::size_t kMaxDims = 8;

  // Sizes come from a; b supplies strides and its start offset only. The two
  // stride lists must be as long as a's rank (Panic otherwise).
  NdIter(const Layout& a, const Layout& b);

  std::size_t inner_len() const { return inner_len_; }
  std::size_t inner_stride_a() const { return inner_a_; }
  std::size_t inner_stride_b() const { return inner_b_; }

  // The outer dimensions of the walk (the fused entries before the inner run,
  // or the layouts' leading dimensions in the fallback).
  std::size_t outer_rank() const { return n_outer_; }
  std::size_t outer_size(std::size_t i) const { return fb_dims_ ? fb_dims_[i] : size_[i]; }
  std::size_t outer_stride_a(std::size_t i) const { return fb_dims_ ? fb_a_[i] : stride_a_[i]; }
  std::size_t outer_stride_b(std::size_t i) const { return fb_dims_ ? fb_b_[i] : stride_b_[i]; }
  bool is_fallback() const { return fb_dims_ != nullptr; }

  // Runs still to come.
  std::size_t runs_remaining() const { return remaining_; }

  // Hands out the next run's start offsets; false once every run is out.
  bool next(std::size_t& offset_a, std::size_t& offset_b) {
    if (remaining_ == 0) return false;
    --remaining_;
    if (fb_dims_ == nullptr) [[likely]] {
      offset_a = off_a_;
      offset_b = off_b_;
      if (remaining_ != 0) advance();
    } else {
      locate(total_ - remaining_ - 1, offset_a, offset_b);
    }
    return true;
  }

  std::optional<std::pair<std::size_t, std::size_t>> next() {
    std::size_t a, b;
    if (!next(a, b)) return std::nullopt;
    return std::pair{a, b};
  }

 private:
  // Odometer step over the outer dimensions, last one fastest.
  void advance() {
    for (std::size_t d = n_outer_; d-- > 0;) {
      off_a_ += stride_a_[d];
      off_b_ += stride_b_[d];
      if (++counter_[d] < size_[d]) return;
      counter_[d] = 0;
      off_a_ -= size_[d] * stride_a_[d];
      off_b_ -= size_[d] * stride_b_[d];
    }
  }
  // Fallback: offsets of run number `run` from the leading dimensions.
  void locate(std::size_t run, std::size_t& offset_a, std::size_t& offset_b) const;

  std::array<std::size_t, kMaxDims> size_{};
  std::array<std::size_t, kMaxDims> stride_a_{};
  std::array<std::size_t, kMaxDims> stride_b_{};
  std::array<std::size_t, kMaxDims> counter_{};
  std::size_t n_outer_ = 0;
  std::size_t inner_len_ = 1;
  std::size_t inner_a_ = 0;
  std::size_t inner_b_ = 0;
  std::size_t off_a_ = 0;
  std::size_t off_b_ = 0;
  std::size_t remaining_ = 0;
  // Fallback only: the layouts' sizes and strides, their start offsets, runs.
  const std::size_t* fb_dims_ = nullptr;
  const std::size_t* fb_a_ = nullptr;
  const std::size_t* fb_b_ = nullptr;
  std::size_t total_ = 0;
};

}  // namespace tessra_core
