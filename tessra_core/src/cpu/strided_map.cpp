#include "tessra_core/cpu/strided_map.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace tessra_core {

Result<std::size_t> checked_elem_count(const Shape& shape, std::size_t elem_size,
                                       std::string_view op) {
  std::size_t n = 1;
  bool overflow = false;
  for (std::size_t d : shape.dims()) overflow |= __builtin_mul_overflow(n, d, &n);
  const auto max_bytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (overflow || (elem_size != 0 && n > max_bytes / elem_size)) {
    return tl::unexpected(Error::msg(std::string(op) + ": shape " + to_string(shape) +
                                     " is too large to allocate"));
  }
  return n;
}

namespace detail {

void layout_out_of_bounds(std::string_view driver, const Layout& layout, std::size_t buffer_len) {
  throw Panic(std::string(driver) + ": " + to_string(layout) +
              " addresses elements outside a buffer of " + std::to_string(buffer_len) +
              " elements, or more elements than fit the address space");
}

void check_same_shape(std::string_view driver, const Layout& lhs, const Layout& rhs) {
  if (lhs.dims() != rhs.dims()) {
    throw Panic(std::string(driver) + ": operands of different shapes, " + to_string(lhs.shape()) +
                " and " + to_string(rhs.shape()));
  }
}

namespace {
std::atomic<std::uint64_t> g_parallel_dispatches{0};
}  // namespace

void note_parallel_dispatch() noexcept {
  g_parallel_dispatches.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t parallel_dispatch_count() noexcept {
  return g_parallel_dispatches.load(std::memory_order_relaxed);
}

}  // namespace detail

namespace cpu_backend {

namespace {

template <class T>
T elu_16(T v, T alpha) {
  if ((v.bits & 0x8000) == 0) return v;
  const T e = T::from_f32(std::exp(v.to_f32()));
  const T d = T::from_f32(e.to_f32() - 1.0f);
  return T::from_f32(alpha.to_f32() * d.to_f32());
}

}  // namespace

bf16 elu(bf16 v, bf16 alpha) { return elu_16(v, alpha); }
f16 elu(f16 v, f16 alpha) { return elu_16(v, alpha); }

}  // namespace cpu_backend

}  // namespace tessra_core
