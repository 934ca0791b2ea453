// Helpers shared by the shell's tests.
#pragma once

#include <gtest/gtest.h>

#include <webview/assets.h>
#include <webview/result.h>

namespace webview_test {

// The one way tests take a value out of a Result: a failure fails the test
// with the error's text.
template <class T>
T unwrap(webview::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error();
    throw std::runtime_error(r.error());
  }
  return std::move(*r);
}

inline void unwrap(webview::Result<void> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error();
    throw std::runtime_error(r.error());
  }
}

}  // namespace webview_test

namespace webview_test {
const webview::AssetTable& test_page_assets();
}
