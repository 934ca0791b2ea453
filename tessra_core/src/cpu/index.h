// What the CPU indexing kernels share: index-select (index_select.cpp),
// gather (gather.cpp), scatter set and add (scatter.cpp) and index-add
// (index_add.cpp); Storage forwards to them (storage.cpp). Each kernel sits in
// its own file because each is instantiated for every index and element type.
//
// An index element becomes an unsigned 64-bit position: unsigned index types
// are zero-extended, signed ones sign-extended and then read as unsigned, so a
// negative index is a position of at least 2^63 and always out of range. The
// largest value of the index type is the null index: it names no position and
// is never compared with a size (the selecting kernels put a zero there, the
// writing kernels skip it).
//
// Every kernel runs on the calling thread. Shapes and dimensions are settled
// by the tensor layer; a request that breaks those guarantees (a dimension
// past the rank, disagreeing shapes, a layout reaching outside its buffer) is
// refused with Panic before any element is touched, never read or written
// out of bounds.

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"

namespace tessra_core::cpu_index {

// ---- Index element types ----

template <class I>
constexpr I null_index() {
  return std::numeric_limits<I>::max();
}

template <class I>
constexpr uint64_t position(I v) {
  if constexpr (std::is_signed_v<I>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// The typed index array when the storage holds one of the index types that
// `accept` lets through; f(span<const I>) is then called once.
enum class IndexSet : uint8_t { Select, Wide };  // U8/U32/I64, or also I16/I32

template <class F>
std::invoke_result_t<F, std::span<const uint8_t>> visit_ids(const CpuStorage& ids,
                                                                    IndexSet set,
                                                                    std::string_view op,
                                                                    F&& f) {
  auto span_of = [](const auto& v) {
    using I = detail::vec_elem_t<decltype(v)>;
    return std::span<const I>(v.data(), v.size());
  };
  switch (ids.dtype()) {
    case DType::U8: return f(span_of(*ids.get_if<uint8_t>()));
    case DType::U32: return f(span_of(*ids.get_if<uint32_t>()));
    case DType::I64: return f(span_of(*ids.get_if<int64_t>()));
    case DType::I16:
      if (set == IndexSet::Wide) return f(span_of(*ids.get_if<int16_t>()));
      break;
    case DType::I32:
      if (set == IndexSet::Wide) return f(span_of(*ids.get_if<int32_t>()));
      break;
    default: break;
  }
  return tl::unexpected(Error::unsupported_dtype_for_op(ids.dtype(), std::string(op)));
}

// ---- Invariant checks (broken callers only) ----

[[noreturn]] inline void broken(std::string_view kernel, const std::string& what) {
  throw Panic(std::string(kernel) + ": " + what);
}

inline void check_dim(std::string_view kernel, const Layout& l, std::size_t dim) {
  if (dim >= l.rank()) {
    broken(kernel, "dimension " + std::to_string(dim) + " is not below the rank of " +
                       to_string(l.shape()));
  }
}

// The contiguous range of a layout, checked against its buffer.
inline std::pair<std::size_t, std::size_t> checked_range(std::string_view kernel,
                                                         const std::pair<std::size_t, std::size_t>& r,
                                                         const Layout& l,
                                                         std::size_t buffer_len) {
  if (r.second < r.first || r.second > buffer_len) {
    broken(kernel, to_string(l) + " reaches outside a buffer of " + std::to_string(buffer_len) +
                       " elements");
  }
  return r;
}

inline std::size_t product(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to) {
  std::size_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= dims[i];
  return p;
}

// ---- Value arithmetic of the adding kernels ----

template <class T>
inline T add_values(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return a + b;
  } else {
    // bf16, f16, f8e4m3: the sum formed in f32, rounded back once.
    return T::from_f32(a.to_f32() + b.to_f32());
  }
}

template <class T>
constexpr T zero_value() {
  if constexpr (std::is_arithmetic_v<T>) {
    return T(0);
  } else {
    return T::from_bits(0);
  }
}

}  // namespace tessra_core::cpu_index
