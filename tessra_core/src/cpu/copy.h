// Element moves without arithmetic, for kernels that already hold typed
// element arrays. CpuStorage::copy_strided_src, copy2d and const_set are the
// storage-level forms (cpu_storage.h).
//
// Both functions move bit patterns and convert nothing. They are instantiated
// for the ten element representations (uint8_t also serves the storage-only
// types' bytes). Nothing is read or written outside the given spans: a request
// that would is refused with a Message error before any element is written.
// Source and destination may be the same array (rows are moved as by memmove).
#pragma once

#include <cstddef>
#include <span>

#include "tessra_core/error.h"
#include "tessra_core/layout.h"

namespace tessra_core::cpu_backend {

// Writes the elements of the source view, in row-major order, to
// dst[dst_offset, dst_offset + n), n being the view's element count; the rest
// of dst is untouched. Contiguous runs move in bulk: one block is one copy,
// blocks spaced along one outer dimension are one copy2d_, other layouts one
// copy per block that the layout's StridedIndex yields.
template <class T>
[[nodiscard]] Result<void> copy_strided_src_(std::span<const T> src, std::span<T> dst,
                                             std::size_t dst_offset, const Layout& src_l);

// Copies d1 rows of d2 elements: row i goes from src[src_o + i*src_s, +d2) to
// dst[dst_o + i*dst_s, +d2), rows in increasing i. With d2 == src_s == dst_s
// the rectangle is one bulk copy of d1*d2 elements. d1 or d2 of 0 copies
// nothing.
template <class T>
[[nodiscard]] Result<void> copy2d_(std::span<const T> src, std::span<T> dst, std::size_t d1,
                                   std::size_t d2, std::size_t src_s, std::size_t dst_s,
                                   std::size_t src_o, std::size_t dst_o);

}  // namespace tessra_core::cpu_backend
