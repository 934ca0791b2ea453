// ok(result): the one way tests unwrap a tl::expected. An error fails the test
// with the error's text and stops it by throwing, which GoogleTest catches and
// reports; unlike dereferencing, a regression that returns an error can never
// read an absent value. Works inside helpers that return values, where ASSERT_*
// cannot be used.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

namespace tessra_core {

// Thrown only by ok(); the failure itself is already recorded.
class TestStopped : public std::runtime_error {
 public:
  explicit TestStopped(const std::string& what) : std::runtime_error(what) {}
};

namespace unwrap_detail {

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.what(); }) {
    return std::string(e.what());
  } else if constexpr (requires(std::ostream & os) { os << e; }) {
    std::ostringstream os;
    os << e;
    return os.str();
  } else {
    return ::testing::PrintToString(e);
  }
}

[[noreturn]] inline void fail(const std::string& text) {
  ADD_FAILURE() << "unexpected error: " << text;
  throw TestStopped("test stopped by an unexpected error: " + text);
}

}  // namespace unwrap_detail

template <class T, class E>
T ok(tl::expected<T, E>&& r) {
  if (!r) unwrap_detail::fail(unwrap_detail::error_text(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T, class E>
T ok(const tl::expected<T, E>& r) {
  if (!r) unwrap_detail::fail(unwrap_detail::error_text(r.error()));
  if constexpr (!std::is_void_v<T>) return *r;
}

}  // namespace tessra_core
