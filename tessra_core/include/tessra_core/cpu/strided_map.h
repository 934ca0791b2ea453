// The CPU kernels' common machinery: the element-type dispatch interfaces
// (Map1, Map1Any, Map2, Map2U8) through which a kernel written once per element
// type is applied to a CpuStorage, and the elementwise drivers that walk one or
// two strided layouts (unary_map, unary_map_vec_par, binary_map,
// binary_map_vec, binary_map_vec_par).
//
// Every driver returns a new contiguous array holding, in row-major order of
// the layout's shape, the function of each element the layout addresses. The
// two *_par drivers hand one contiguous run of kParallelMinLen elements or more
// to the process-wide barrier pool in chunks of kParallelChunkLen elements;
// the chunk count depends on the length only, never on the number of workers.
// Everything else runs on the calling thread.
//
// A layout that addresses an element outside its buffer is a broken invariant
// of the tensor layer: the drivers check it once per call, before touching any
// element, and throw Panic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/layout.h"
#include "tessra_core/cpu/nditer.h"
#include "tessra_core/shape.h"
#include "tessra_core/strided_index.h"
#include "tessra_core/vec.h"

namespace tessra_core {

// A contiguous run of at least this many elements goes to the barrier pool ...
inline constexpr std::size_t kParallelMinLen = 65536;
// ... cut into chunks of this many elements (the last one shorter).
inline constexpr std::size_t kParallelChunkLen = 16384;

// The shape's element count when it, and its size in bytes for elements of
// elem_size bytes, fit the address space (the byte size at most PTRDIFF_MAX).
// Otherwise Message "{op}: shape {shape} is too large to allocate".
[[nodiscard]] Result<std::size_t> checked_elem_count(const Shape& shape, std::size_t elem_size,
                                                     std::string_view op);

namespace detail {

// Throws Panic naming the driver, the layout and the buffer length.
[[noreturn]] void layout_out_of_bounds(std::string_view driver, const Layout& layout,
                                       std::size_t buffer_len);

// Also refuses a shape whose element count wraps (a huge broadcast view), so a
// driver never returns an array of the wrong length.
inline void check_layout(std::string_view driver, const Layout& layout, std::size_t buffer_len) {
  if (!layout_in_bounds(layout, buffer_len) || !checked_elem_count(layout.shape(), 1, driver)) {
    layout_out_of_bounds(driver, layout, buffer_len);
  }
}

// Both layouts of a binary driver describe one shape.
void check_same_shape(std::string_view driver, const Layout& lhs, const Layout& rhs);

// Counts the parallel dispatches of the elementwise drivers (one per call that
// takes the pool path). Lets tests observe which road a call took.
void note_parallel_dispatch() noexcept;
[[nodiscard]] std::uint64_t parallel_dispatch_count() noexcept;

// body(start, end) for every kParallelChunkLen chunk of [0, n), on the pool.
template <class Body>
void run_chunks_on_pool(std::size_t n, Body& body) {
  const std::size_t n_chunks = (n + kParallelChunkLen - 1) / kParallelChunkLen;
  note_parallel_dispatch();
  barrier_pool().execute_chunked(n_chunks, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t s = c * kParallelChunkLen;
      body(s, std::min(s + kParallelChunkLen, n));
    }
  });
}

template <class V>
using vec_elem_t = typename std::remove_cvref_t<V>::value_type;

}  // namespace detail

// ---- Element-type dispatch interfaces ----
//
// An implementer derives from the interface with itself as parameter, names
// its operation in `static constexpr std::string_view NAME`, and defines a
// const member f overloaded (usually a template) over the computable element
// representations:
//   Map1:    Result<Vec<T>>    f(std::span<const T> vs, const Layout& l)
//   Map1Any: Result<CpuStorage> f(std::span<const T> vs, const Layout& l)
//   Map2:    Result<Vec<T>>    f(std::span<const T> lhs, const Layout& lhs_l,
//                                std::span<const T> rhs, const Layout& rhs_l)
//   Map2U8:  Result<Vec<uint8_t>> f(same arguments as Map2)
// map() switches once on the storage variant, calls f with the whole element
// array, and wraps the result.

template <class Impl>
class Map1 {
 public:
  // A storage-only variant: UnsupportedDTypeForOp {dtype, "map1"}.
  [[nodiscard]] Result<CpuStorage> map(const CpuStorage& s, const Layout& l) const {
    const Impl& self = static_cast<const Impl&>(*this);
    return visit_computable(
        s,
        [&](const auto& vec) -> Result<CpuStorage> {
          using T = detail::vec_elem_t<decltype(vec)>;
          auto out = TRY(self.f(std::span<const T>(vec.data(), vec.size()), l));
          return CpuStorage::from_vec<T>(std::move(out));
        },
        [](DType d) -> Result<CpuStorage> {
          return tl::unexpected(Error::unsupported_dtype_for_op(d, "map1"));
        });
  }
};

template <class Impl>
class Map1Any {
 public:
  // A storage-only variant: UnsupportedDTypeForOp {dtype, "map1any"}.
  [[nodiscard]] Result<CpuStorage> map(const CpuStorage& s, const Layout& l) const {
    const Impl& self = static_cast<const Impl&>(*this);
    return visit_computable(
        s,
        [&](const auto& vec) -> Result<CpuStorage> {
          using T = detail::vec_elem_t<decltype(vec)>;
          return self.f(std::span<const T>(vec.data(), vec.size()), l);
        },
        [](DType d) -> Result<CpuStorage> {
          return tl::unexpected(Error::unsupported_dtype_for_op(d, "map1any"));
        });
  }
};

template <class Impl>
class Map2 {
 public:
  // Operands of different types, or of one storage-only type:
  // BinaryDTypeMismatch {lhs dtype, rhs dtype, Impl::NAME}.
  [[nodiscard]] Result<CpuStorage> map(const CpuStorage& lhs, const Layout& lhs_l,
                                       const CpuStorage& rhs, const Layout& rhs_l) const {
    const Impl& self = static_cast<const Impl&>(*this);
    const auto mismatch = [&]() -> Result<CpuStorage> {
      return tl::unexpected(
          Error::binary_dtype_mismatch(lhs.dtype(), rhs.dtype(), std::string(Impl::NAME)));
    };
    if (lhs.dtype() != rhs.dtype()) return mismatch();
    return visit_computable(
        lhs,
        [&](const auto& lv) -> Result<CpuStorage> {
          using T = detail::vec_elem_t<decltype(lv)>;
          const Vec<T>& rv = *rhs.get_if<T>();
          auto out = TRY(self.f(std::span<const T>(lv.data(), lv.size()), lhs_l,
                                std::span<const T>(rv.data(), rv.size()), rhs_l));
          return CpuStorage::from_vec<T>(std::move(out));
        },
        [&](DType) { return mismatch(); });
  }
};

template <class Impl>
class Map2U8 {
 public:
  // Refuses pairs as Map2 does; the result is always a U8 storage.
  [[nodiscard]] Result<CpuStorage> map(const CpuStorage& lhs, const Layout& lhs_l,
                                       const CpuStorage& rhs, const Layout& rhs_l) const {
    const Impl& self = static_cast<const Impl&>(*this);
    const auto mismatch = [&]() -> Result<CpuStorage> {
      return tl::unexpected(
          Error::binary_dtype_mismatch(lhs.dtype(), rhs.dtype(), std::string(Impl::NAME)));
    };
    if (lhs.dtype() != rhs.dtype()) return mismatch();
    return visit_computable(
        lhs,
        [&](const auto& lv) -> Result<CpuStorage> {
          using T = detail::vec_elem_t<decltype(lv)>;
          const Vec<T>& rv = *rhs.get_if<T>();
          auto out = TRY(self.f(std::span<const T>(lv.data(), lv.size()), lhs_l,
                                std::span<const T>(rv.data(), rv.size()), rhs_l));
          return CpuStorage::from_vec<uint8_t>(std::move(out));
        },
        [&](DType) { return mismatch(); });
  }
};

// ---- Unary drivers ----

// Serial: f applied to every element the layout addresses, row-major. Any
// layout; f may change the element type.
template <class T, class F>
auto unary_map(std::span<const T> vs, const Layout& layout, F f) {
  using U = std::invoke_result_t<F&, T>;
  detail::check_layout("unary_map", layout, vs.size());
  const std::size_t n = layout.shape().elem_count();
  Vec<U> out(n);
  if (n == 0) return out;
  const T* in = vs.data();
  U* o = out.data();
  StridedBlocks blocks = layout.strided_blocks();
  if (const auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    for (std::size_t i = 0; i < b->len; ++i) o[i] = f(in[b->start_offset + i]);
  } else if (const auto* b = blocks.get_if<StridedBlocks::BlocksOnOneDim>()) {
    for (std::size_t k = 0; k < b->block_count; ++k) {
      const T* src = in + b->start_offset + k * b->block_stride;
      for (std::size_t i = 0; i < b->block_len; ++i) *o++ = f(src[i]);
    }
  } else {
    auto* bi = blocks.get_if<StridedBlocks::BlocksByIndex>();
    const std::size_t len = bi->block_len;
    if (len == 1) {
      for (std::size_t off : bi->block_start_index) *o++ = f(in[off]);
    } else {
      for (std::size_t off : bi->block_start_index) {
        for (std::size_t i = 0; i < len; ++i) *o++ = f(in[off + i]);
      }
    }
  }
  return out;
}

// f(T) -> T and f_vec(std::span<const T> in, std::span<T> out), giving the same
// values. One contiguous run of n >= kParallelMinLen elements runs on the
// barrier pool in ceil(n / kParallelChunkLen) chunks through f_vec; every
// other layout is walked serially (runs through f_vec, single elements
// through f).
template <class T, class F, class FV>
Vec<T> unary_map_vec_par(std::span<const T> vs, const Layout& layout, F f, FV f_vec) {
  detail::check_layout("unary_map_vec_par", layout, vs.size());
  const T* in = vs.data();
  StridedBlocks blocks = layout.strided_blocks();
  if (const auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    const std::size_t n = b->len;
    Vec<T> out(n);
    if (n == 0) return out;
    const T* src = in + b->start_offset;
    T* dst = out.data();
    if (n >= kParallelMinLen) {
      auto body = [&](std::size_t s, std::size_t e) {
        f_vec(std::span<const T>(src + s, e - s), std::span<T>(dst + s, e - s));
      };
      detail::run_chunks_on_pool(n, body);
    } else {
      f_vec(std::span<const T>(src, n), std::span<T>(dst, n));
    }
    return out;
  }
  const std::size_t n = layout.shape().elem_count();
  Vec<T> out(n);
  if (n == 0) return out;
  T* o = out.data();
  if (const auto* b = blocks.get_if<StridedBlocks::BlocksOnOneDim>()) {
    const std::size_t len = b->block_len;
    for (std::size_t k = 0; k < b->block_count; ++k) {
      const T* src = in + b->start_offset + k * b->block_stride;
      if (len == 1) {
        *o++ = f(*src);
      } else {
        f_vec(std::span<const T>(src, len), std::span<T>(o, len));
        o += len;
      }
    }
  } else {
    auto* bi = blocks.get_if<StridedBlocks::BlocksByIndex>();
    const std::size_t len = bi->block_len;
    if (len == 1) {
      for (std::size_t off : bi->block_start_index) *o++ = f(in[off]);
    } else {
      for (std::size_t off : bi->block_start_index) {
        f_vec(std::span<const T>(in + off, len), std::span<T>(o, len));
        o += len;
      }
    }
  }
  return out;
}

// ---- Binary drivers ----
//
// Both layouts describe one shape (broadcasting is a zero stride); element i
// of the result is f(lhs element, rhs element) at the i-th position of that
// shape in row-major order.

// Serial, one element at a time through f; f may change the element type.
template <class T, class F>
auto binary_map(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                std::span<const T> rhs, F f) {
  using U = std::invoke_result_t<F&, T, T>;
  detail::check_same_shape("binary_map", lhs_l, rhs_l);
  detail::check_layout("binary_map", lhs_l, lhs.size());
  detail::check_layout("binary_map", rhs_l, rhs.size());
  const std::size_t n = lhs_l.shape().elem_count();
  Vec<U> out(n);
  if (n == 0) return out;
  const T* l = lhs.data();
  const T* r = rhs.data();
  U* o = out.data();
  NdIter it(lhs_l, rhs_l);
  const std::size_t len = it.inner_len();
  const std::size_t ls = it.inner_stride_a();
  const std::size_t rs = it.inner_stride_b();
  std::size_t lo = 0, ro = 0;
  while (it.next(lo, ro)) {
    for (std::size_t i = 0; i < len; ++i) o[i] = f(l[lo + i * ls], r[ro + i * rs]);
    o += len;
  }
  return out;
}

// Serial, by runs: two contiguous runs through f_vec(lhs, rhs, out), a
// contiguous lhs against a repeated rhs value through
// f_scalar_vec(lhs, rhs value, out), everything else element by element
// through f (a repeated lhs value stays the left operand).
template <class T, class F, class FV, class FSV>
Vec<T> binary_map_vec(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                      std::span<const T> rhs, F f, FV f_vec, FSV f_scalar_vec) {
  detail::check_same_shape("binary_map_vec", lhs_l, rhs_l);
  detail::check_layout("binary_map_vec", lhs_l, lhs.size());
  detail::check_layout("binary_map_vec", rhs_l, rhs.size());
  const std::size_t n = lhs_l.shape().elem_count();
  Vec<T> out(n);
  if (n == 0) return out;
  const T* l = lhs.data();
  const T* r = rhs.data();
  T* o = out.data();
  NdIter it(lhs_l, rhs_l);
  const std::size_t len = it.inner_len();
  const std::size_t ls = it.inner_stride_a();
  const std::size_t rs = it.inner_stride_b();
  std::size_t lo = 0, ro = 0;
  while (it.next(lo, ro)) {
    if (ls == 1 && rs == 1) {
      f_vec(std::span<const T>(l + lo, len), std::span<const T>(r + ro, len), std::span<T>(o, len));
    } else if (ls == 1 && rs == 0) {
      f_scalar_vec(std::span<const T>(l + lo, len), r[ro], std::span<T>(o, len));
    } else if (ls == 0 && rs == 1) {
      const T a = l[lo];
      for (std::size_t i = 0; i < len; ++i) o[i] = f(a, r[ro + i]);
    } else {
      for (std::size_t i = 0; i < len; ++i) o[i] = f(l[lo + i * ls], r[ro + i * rs]);
    }
    o += len;
  }
  return out;
}

// As binary_map_vec, but when both layouts are one contiguous run of the same
// length n >= kParallelMinLen, the runs go to the barrier pool in
// ceil(n / kParallelChunkLen) chunks through f_vec.
template <class T, class F, class FV, class FSV>
Vec<T> binary_map_vec_par(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                          std::span<const T> rhs, F f, FV f_vec, FSV f_scalar_vec) {
  {
    StridedBlocks lb = lhs_l.strided_blocks();
    StridedBlocks rb = rhs_l.strided_blocks();
    const auto* lo = lb.get_if<StridedBlocks::OneBlock>();
    const auto* ro = rb.get_if<StridedBlocks::OneBlock>();
    if (lo != nullptr && ro != nullptr && lo->len >= kParallelMinLen && ro->len == lo->len) {
      detail::check_same_shape("binary_map_vec_par", lhs_l, rhs_l);
      detail::check_layout("binary_map_vec_par", lhs_l, lhs.size());
      detail::check_layout("binary_map_vec_par", rhs_l, rhs.size());
      const std::size_t n = lo->len;
      Vec<T> out(n);
      const T* a = lhs.data() + lo->start_offset;
      const T* b = rhs.data() + ro->start_offset;
      T* dst = out.data();
      auto body = [&](std::size_t s, std::size_t e) {
        f_vec(std::span<const T>(a + s, e - s), std::span<const T>(b + s, e - s),
              std::span<T>(dst + s, e - s));
      };
      detail::run_chunks_on_pool(n, body);
      return out;
    }
  }
  return binary_map_vec(lhs_l, rhs_l, lhs, rhs, std::move(f), std::move(f_vec),
                        std::move(f_scalar_vec));
}

namespace cpu_backend {

// The elu of one 16-bit value, alpha already in the element type: a value with
// its sign bit clear is returned unchanged; otherwise e = exp(v), d = e - 1 and
// alpha * d, each step computed in f32 and rounded to the element type.
[[nodiscard]] bf16 elu(bf16 v, bf16 alpha);
[[nodiscard]] f16 elu(f16 v, f16 alpha);

}  // namespace cpu_backend

}  // namespace tessra_core
