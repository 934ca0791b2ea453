// Errors of the shell are plain texts: the shell hands them to the page or
// prints them as they are, so a richer type would only be flattened again.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace webview {

template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace webview

// WEBVIEW_TRY(expr): on error returns it from the enclosing function, otherwise
// yields the value (void results yield nothing).
#define WEBVIEW_TRY(...)                                               \
  ({                                                                   \
    auto webview_try_result_ = (__VA_ARGS__);                          \
    if (!webview_try_result_)                                          \
      return ::tl::unexpected(std::move(webview_try_result_).error()); \
    ::webview::detail::take(std::move(webview_try_result_));           \
  })

namespace webview::detail {
template <class T>
T take(tl::expected<T, std::string>&& r) {
  return std::move(*r);
}
inline void take(tl::expected<void, std::string>&&) {}
}  // namespace webview::detail
