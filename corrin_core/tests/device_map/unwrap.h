// The one way these tests take the value out of a result: a held error fails
// the test with its text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace corrin_core::testing {

template <class T, class E>
T unwrap(tl::expected<T, E> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error("unwrap of an error: " + r.error().message());
  }
  return std::move(*r);
}

}  // namespace corrin_core::testing
