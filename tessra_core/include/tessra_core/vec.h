// Vec<T>: the owned element array behind CPU storage. A std::vector whose
// elements are left uninitialised when it is sized (Vec<float> v(n) does not
// write n zeros), and whose buffer is 64-byte aligned for the SIMD kernels.
// Kernels allocate their output once with its final length and then fill it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessra_core {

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
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kAlignment}));
  }
  void deallocate(T* p, std::size_t) noexcept {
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
