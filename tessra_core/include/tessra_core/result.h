// Errors as values: the TRY helper and the one exception type the library uses
// for broken invariants. The tensor library's Result<T> lives in error.h.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tessra_core {

// Raised only where the design says a thread panics on a broken invariant (a job
// running on the worker pool, for one). Bad input must never reach a Panic: it
// gets an error value instead.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {
template <class T, class E>
T try_take(tl::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void try_take(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace tessra_core

// TRY(expr): evaluates a tl::expected; on error returns it from the enclosing
// function (converted to that function's error type), otherwise yields the value.
#define TRY(...)                                                          \
  ({                                                                      \
    auto tessra_try_result_ = (__VA_ARGS__);                              \
    if (!tessra_try_result_)                                              \
      return ::tl::unexpected(std::move(tessra_try_result_).error());     \
    ::tessra_core::detail::try_take(std::move(tessra_try_result_));       \
  })
