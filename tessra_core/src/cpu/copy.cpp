// Strided copies and constant fill of CPU storage. Everything runs on the
// calling thread; the caller holds the written storage exclusively.

#include "cpu/copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/scalar.h"

namespace tessra_core {

namespace {

// One past the last element of a d1 x d2 rectangle with row stride s from
// offset o, when it fits in len elements (d1, d2 > 0).
bool rect_fits(std::size_t len, std::size_t d1, std::size_t d2, std::size_t s, std::size_t o) {
  std::size_t end = 0;
  if (__builtin_mul_overflow(d1 - 1, s, &end)) return false;
  if (__builtin_add_overflow(end, o, &end)) return false;
  if (__builtin_add_overflow(end, d2, &end)) return false;
  return end <= len;
}

template <class T>
void move_elems(T* dst, const T* src, std::size_t n) {
  std::memmove(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
}

// copy2d_ after its bounds checks.
template <class T>
void copy2d_unchecked(const T* src, T* dst, std::size_t d1, std::size_t d2, std::size_t src_s,
                      std::size_t dst_s, std::size_t src_o, std::size_t dst_o) {
  if (d2 == src_s && d2 == dst_s) {
    move_elems(dst + dst_o, src + src_o, d1 * d2);
    return;
  }
  for (std::size_t i = 0; i < d1; ++i) {
    move_elems(dst + dst_o + i * dst_s, src + src_o + i * src_s, d2);
  }
}

// Row-major copy of a view whose last dimension is not the contiguous one
// (a transposed matrix, for one): the last two dimensions are copied in
// square tiles so that both the reads and the writes of a tile stay within a
// few cache lines per row, instead of one cache line per element. The leading
// dimensions are walked one matrix at a time. The caller has checked that
// the view lies inside src.
template <class T>
void copy_tiled(const T* src, T* dst, const Layout& l) {
  constexpr std::size_t kTile = 32;
  const std::vector<std::size_t>& dims = l.dims();
  const std::vector<std::size_t>& stride = l.stride();
  const std::size_t rank = dims.size();
  const std::size_t rows = dims[rank - 2];
  const std::size_t cols = dims[rank - 1];
  const std::size_t rs = stride[rank - 2];
  const std::size_t cs = stride[rank - 1];
  std::vector<std::size_t> outer(rank - 2, 0);
  std::size_t base = l.start_offset();
  for (;;) {
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
      const std::size_t i1 = std::min(i0 + kTile, rows);
      for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
        const std::size_t j1 = std::min(j0 + kTile, cols);
        for (std::size_t i = i0; i < i1; ++i) {
          const T* s = src + base + i * rs;
          T* d = dst + i * cols;
          for (std::size_t j = j0; j < j1; ++j) d[j] = s[j * cs];
        }
      }
    }
    dst += rows * cols;
    // Next matrix: odometer over the leading dimensions.
    std::size_t k = rank - 2;
    while (k > 0) {
      --k;
      base += stride[k];
      if (++outer[k] < dims[k]) break;
      base -= stride[k] * dims[k];
      outer[k] = 0;
      if (k == 0) return;
    }
    if (rank == 2) return;
  }
}

// True when copy_tiled is worth it: single elements at a time otherwise, and
// a large enough matrix for the tiles to pay.
bool wants_tiled_copy(const Layout& l) {
  const std::size_t rank = l.dims().size();
  if (rank < 2 || l.stride().size() != rank) return false;
  return l.stride()[rank - 1] != 1 && l.dims()[rank - 1] >= 8 && l.dims()[rank - 2] >= 8;
}

template <class T>
void const_set_unchecked(T* dst, T value, const Layout& layout) {
  StridedBlocks blocks = layout.strided_blocks();
  if (const auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    std::fill_n(dst + b->start_offset, b->len, value);
  } else if (const auto* b = blocks.get_if<StridedBlocks::BlocksOnOneDim>()) {
    for (std::size_t i = 0; i < b->block_count; ++i) {
      std::fill_n(dst + b->start_offset + i * b->block_stride, b->block_len, value);
    }
  } else {
    auto* bi = blocks.get_if<StridedBlocks::BlocksByIndex>();
    const std::size_t len = bi->block_len;
    if (len == 1) {
      for (std::size_t off : bi->block_start_index) dst[off] = value;
    } else {
      for (std::size_t off : bi->block_start_index) std::fill_n(dst + off, len, value);
    }
  }
}

// f(source array, destination array) on the one variant both storages hold.
template <std::size_t... I, class F>
Result<void> visit_same_variant(std::index_sequence<I...>, const CpuStorage::Variant& a,
                                CpuStorage::Variant& b, F& f) {
  Result<void> r;
  const std::size_t idx = a.index();
  (void)((idx == I ? (r = f(std::get<I>(a), std::get<I>(b)), true) : false) || ...);
  return r;
}

template <class F>
Result<void> visit_same_variant(const CpuStorage& src, CpuStorage& dst, F f) {
  return visit_same_variant(std::make_index_sequence<kDTypeCount>{}, src.variant(), dst.variant(),
                            f);
}

template <class V>
auto as_span(V& v) {
  return std::span(v.data(), v.size());
}

}  // namespace

namespace cpu_backend {

template <class T>
Result<void> copy_strided_src_(std::span<const T> src, std::span<T> dst, std::size_t dst_offset,
                               const Layout& src_l) {
  const std::size_t n = src_l.shape().elem_count();
  if (!layout_in_bounds(src_l, src.size())) {
    return tl::unexpected(Error::msg("copy_strided: " + to_string(src_l) +
                                     " addresses elements outside the source of " +
                                     std::to_string(src.size()) + " elements"));
  }
  if (n == 0) return {};
  if (dst_offset > dst.size() || n > dst.size() - dst_offset) {
    return tl::unexpected(Error::msg("copy_strided: destination of " + std::to_string(dst.size()) +
                                     " elements cannot take " + std::to_string(n) +
                                     " elements from offset " + std::to_string(dst_offset)));
  }
  const T* s = src.data();
  T* d = dst.data() + dst_offset;
  StridedBlocks blocks = src_l.strided_blocks();
  if (const auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    move_elems(d, s + b->start_offset, b->len);
  } else if (const auto* b = blocks.get_if<StridedBlocks::BlocksOnOneDim>()) {
    copy2d_unchecked(s, d, b->block_count, b->block_len, b->block_stride, b->block_len,
                     b->start_offset, std::size_t{0});
  } else {
    auto* bi = blocks.get_if<StridedBlocks::BlocksByIndex>();
    const std::size_t len = bi->block_len;
    if (len == 1 && wants_tiled_copy(src_l)) {
      copy_tiled(s, d, src_l);
    } else if (len == 1) {
      for (std::size_t off : bi->block_start_index) *d++ = s[off];
    } else {
      for (std::size_t off : bi->block_start_index) {
        move_elems(d, s + off, len);
        d += len;
      }
    }
  }
  return {};
}

template <class T>
Result<void> copy2d_(std::span<const T> src, std::span<T> dst, std::size_t d1, std::size_t d2,
                     std::size_t src_s, std::size_t dst_s, std::size_t src_o, std::size_t dst_o) {
  if (d1 == 0 || d2 == 0) return {};
  if (!rect_fits(src.size(), d1, d2, src_s, src_o)) {
    return tl::unexpected(Error::msg(
        "copy2d: " + std::to_string(d1) + " rows of " + std::to_string(d2) + " with stride " +
        std::to_string(src_s) + " from offset " + std::to_string(src_o) +
        " exceed the source of " + std::to_string(src.size()) + " elements"));
  }
  if (!rect_fits(dst.size(), d1, d2, dst_s, dst_o)) {
    return tl::unexpected(Error::msg(
        "copy2d: " + std::to_string(d1) + " rows of " + std::to_string(d2) + " with stride " +
        std::to_string(dst_s) + " from offset " + std::to_string(dst_o) +
        " exceed the destination of " + std::to_string(dst.size()) + " elements"));
  }
  copy2d_unchecked(src.data(), dst.data(), d1, d2, src_s, dst_s, src_o, dst_o);
  return {};
}

template Result<void> copy_strided_src_(std::span<const uint8_t>, std::span<uint8_t>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const uint32_t>, std::span<uint32_t>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const int16_t>, std::span<int16_t>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const int32_t>, std::span<int32_t>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const int64_t>, std::span<int64_t>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const bf16>, std::span<bf16>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const f16>, std::span<f16>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const float>, std::span<float>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const double>, std::span<double>, std::size_t,
                                        const Layout&);
template Result<void> copy_strided_src_(std::span<const f8e4m3>, std::span<f8e4m3>, std::size_t,
                                        const Layout&);

template Result<void> copy2d_(std::span<const uint8_t>, std::span<uint8_t>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const uint32_t>, std::span<uint32_t>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const int16_t>, std::span<int16_t>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const int32_t>, std::span<int32_t>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const int64_t>, std::span<int64_t>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const bf16>, std::span<bf16>, std::size_t, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const f16>, std::span<f16>, std::size_t, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const float>, std::span<float>, std::size_t, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const double>, std::span<double>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template Result<void> copy2d_(std::span<const f8e4m3>, std::span<f8e4m3>, std::size_t,
                              std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);

}  // namespace cpu_backend

Result<void> CpuStorage::copy_strided_src(CpuStorage& dst, std::size_t dst_offset,
                                          const Layout& src_l) const {
  if (dtype() != dst.dtype()) {
    return tl::unexpected(Error::binary_dtype_mismatch(dtype(), dst.dtype(), "copy_strided"));
  }
  return visit_same_variant(*this, dst, [&](const auto& s, auto& d) -> Result<void> {
    return cpu_backend::copy_strided_src_(as_span(s), as_span(d), dst_offset, src_l);
  });
}

Result<void> CpuStorage::copy2d(CpuStorage& dst, std::size_t d1, std::size_t d2,
                                std::size_t src_stride1, std::size_t dst_stride1,
                                std::size_t src_offset, std::size_t dst_offset) const {
  if (dtype() != dst.dtype()) {
    return tl::unexpected(Error::binary_dtype_mismatch(dtype(), dst.dtype(), "copy2d"));
  }
  return visit_same_variant(*this, dst, [&](const auto& s, auto& d) -> Result<void> {
    return cpu_backend::copy2d_(as_span(s), as_span(d), d1, d2, src_stride1, dst_stride1,
                                src_offset, dst_offset);
  });
}

Result<void> CpuStorage::const_set(const Scalar& s, const Layout& layout) {
  const DType dt = dtype();
  if (is_storage_only(dt)) {
    return tl::unexpected(
        Error::msg("const_set not supported for dummy type " + std::string(to_string(dt))));
  }
  if (s.dtype() != dt) {
    return tl::unexpected(Error::msg("const_set dtype mismatch, expected " +
                                     std::string(to_string(dt)) + " but got " + to_string(s)));
  }
  if (!layout_in_bounds(layout, len())) {
    return tl::unexpected(Error::msg("const_set: " + to_string(layout) +
                                     " addresses elements outside the storage of " +
                                     std::to_string(len()) + " elements"));
  }
  if (layout.shape().elem_count() == 0) return {};
  return visit_computable(
      *this,
      [&](auto& vec) -> Result<void> {
        using T = detail::vec_elem_t<decltype(vec)>;
        const_set_unchecked<T>(vec.data(), *s.get_if<T>(), layout);
        return {};
      },
      [](DType) -> Result<void> { return {}; });
}

}  // namespace tessra_core
