// The operations of a Device: where storage lives and how new storage is made.
//
// On the CPU every operation goes to CpuDevice and wraps the result in
// Storage's Cpu arm, passing CpuDevice's errors through unchanged. On the CUDA
// and Metal placeholders every operation with an error result fails with
// NoCudaSupport / NoMetalSupport (no backtrace); location and same_device of
// two devices of one GPU kind ask the placeholder, which throws Panic.
//
// Also here: NdArray, the host data that `storage` (and Tensor::new_) accept.
// Devices hold no state; every function is safe to call from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/scalar.h"
#include "tessra_core/shape.h"
#include "tessra_core/storage.h"
#include "tessra_core/vec.h"

namespace tessra_core {

// ---- NdArray: host data with a shape ----
//
// NdArray<A> is specialised for each kind of host data:
//   static Result<Shape> shape(const A&);        // the data's shape
//   static CpuStorage to_cpu_storage(const A&);  // the values, row-major, copied
// Kinds: one value T (rank 0); std::array<T, N> (N); a span of T (its
// length); Vec<T> / std::vector<T> (their length); a list of rows,
// std::vector<std::vector<T>> or std::vector<Vec<T>> (rows, length of the
// first row), where T is one of the ten element representations. A list of
// rows fails with Message "empty array" when it has no rows and with
// "two elements have different len {m} {len}" at the first row whose length
// differs from the first row's m.
template <class A>
struct NdArray;

template <class A>
concept NdArrayType = requires(const A& a) {
  { NdArray<A>::shape(a) } -> std::same_as<Result<Shape>>;
  { NdArray<A>::to_cpu_storage(a) } -> std::same_as<CpuStorage>;
};

template <WithDTypeType T>
struct NdArray<T> {
  static Result<Shape> shape(const T&) { return Shape(); }
  static CpuStorage to_cpu_storage(const T& v) { return CpuStorage::from_vec(Vec<T>{v}); }
};

template <WithDTypeType T, std::size_t N>
struct NdArray<std::array<T, N>> {
  static Result<Shape> shape(const std::array<T, N>&) { return Shape(N); }
  static CpuStorage to_cpu_storage(const std::array<T, N>& a) {
    return CpuStorage::from_slice(std::span<const T>(a));
  }
};

namespace detail {

// The flat kinds: a run of values viewed as a span.
template <WithDTypeType T>
struct NdArrayFlat {
  static Result<Shape> shape(std::span<const T> s) { return Shape(s.size()); }
  static CpuStorage to_cpu_storage(std::span<const T> s) { return CpuStorage::from_slice(s); }
};

// Shape of a list of rows; Row is any contiguous range of T.
template <class Row>
Result<Shape> rows_shape(const std::vector<Row>& rows) {
  if (rows.empty()) return tl::unexpected(Error::msg("empty array"));
  const std::size_t m = rows.front().size();
  for (const Row& row : rows) {
    if (row.size() != m) {
      return tl::unexpected(Error::msg("two elements have different len " + std::to_string(m) +
                                       " " + std::to_string(row.size())));
    }
  }
  return Shape({rows.size(), m});
}

template <WithDTypeType T, class Row>
CpuStorage rows_to_cpu_storage(const std::vector<Row>& rows) {
  std::size_t n = 0;
  for (const Row& row : rows) n += row.size();
  Vec<T> out(n);
  std::size_t at = 0;
  for (const Row& row : rows) {
    std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += row.size();
  }
  return CpuStorage::from_vec(std::move(out));
}

}  // namespace detail

template <class T, std::size_t E>
  requires WithDTypeType<std::remove_const_t<T>>
struct NdArray<std::span<T, E>> : detail::NdArrayFlat<std::remove_const_t<T>> {};
template <WithDTypeType T>
struct NdArray<Vec<T>> : detail::NdArrayFlat<T> {};
template <WithDTypeType T>
struct NdArray<std::vector<T>> : detail::NdArrayFlat<T> {};

template <WithDTypeType T>
struct NdArray<std::vector<std::vector<T>>> {
  static Result<Shape> shape(const std::vector<std::vector<T>>& rows) {
    return detail::rows_shape(rows);
  }
  static CpuStorage to_cpu_storage(const std::vector<std::vector<T>>& rows) {
    return detail::rows_to_cpu_storage<T>(rows);
  }
};
template <WithDTypeType T>
struct NdArray<std::vector<Vec<T>>> {
  static Result<Shape> shape(const std::vector<Vec<T>>& rows) { return detail::rows_shape(rows); }
  static CpuStorage to_cpu_storage(const std::vector<Vec<T>>& rows) {
    return detail::rows_to_cpu_storage<T>(rows);
  }
};

// ---- Device operations ----

// On a GPU placeholder: hands cpu over to the placeholder, which releases it
// and fails with the not-compiled error.
[[nodiscard]] Result<Storage> storage_from_cpu_storage(Device device, CpuStorage cpu);

// Storage holding a copy of the host data (Cpu arm), or the not-compiled error.
template <NdArrayType A>
[[nodiscard]] Result<Storage> storage(Device device, const A& array) {
  return storage_from_cpu_storage(device, NdArray<A>::to_cpu_storage(array));
}

// Takes over the caller's buffer: on the CPU it becomes the storage's buffer
// without a copy; on a GPU placeholder it is released and the not-compiled
// error returned.
template <WithDTypeType T>
[[nodiscard]] Result<Storage> storage_owned(Device device, Vec<T> data) {
  return storage_from_cpu_storage(device, CpuStorage::from_vec(std::move(data)));
}

// Zero-filled / unwritten storage of the shape's element count.
[[nodiscard]] Result<Storage> zeros(Device device, const Shape& shape, DType dtype);
[[nodiscard]] Result<Storage> alloc_uninit(Device device, const Shape& shape, DType dtype);
// Uniform values in [lo, up) / normal values of mean and std, drawn from the
// calling thread's generator.
[[nodiscard]] Result<Storage> rand_uniform_f64(Device device, double lo, double up,
                                               const Shape& shape, DType dtype);
[[nodiscard]] Result<Storage> rand_normal_f64(Device device, double mean, double std,
                                              const Shape& shape, DType dtype);

// The CPU generator is seeded by the operating system and cannot be seeded or
// read: Message "cannot seed the CPU rng with set_seed" / "cannot get the CPU
// rng seed with get_current_seed". GPU kinds: the not-compiled error.
[[nodiscard]] Result<void> set_seed(Device device, uint64_t seed);
[[nodiscard]] Result<uint64_t> get_current_seed(Device device);

}  // namespace tessra_core
