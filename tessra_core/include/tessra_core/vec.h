// Vec<T>: the owned element array behind CPU storage. A std::vector whose
// elements are left uninitialised when it is sized (Vec<float> v(n) does not
// write n zeros), and whose buffer is 64-byte aligned for the SIMD kernels.
// Kernels allocate their output once with its final length and then fill it.
//
// Large arrays (tensor outputs of several MiB) are mapped straight from the
// kernel on 2 MiB boundaries with transparent huge pages requested: the first
// write then faults once per 2 MiB instead of once per 4 KiB, which otherwise
// costs more than the kernel that fills the array.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessra_core {

namespace detail {
// Arrays of at least this many bytes take the mapped road.
inline constexpr std::size_t kLargeArrayBytes = std::size_t{4} << 20;
// Both throw std::bad_alloc on failure, like operator new.
void* alloc_large_array(std::size_t bytes);
void free_large_array(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
class DefaultInitAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kAlignment = 64;

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= detail::kLargeArrayBytes) return static_cast<T*>(detail::alloc_large_array(bytes));
    return static_cast<T*>(::operator new(bytes, std::align_val_t{kAlignment}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= detail::kLargeArrayBytes) return detail::free_large_array(p, bytes);
    ::operator delete(p, std::align_val_t{kAlignment});
  }

  // Default-initialise instead of value-initialise: trivial elements stay unwritten.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using Vec = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace tessra_core
