// TOK_TRY(expr): returns the error of a Result from the enclosing function,
// or yields its value.
#pragma once

#include <utility>

#include "tokenizers/error.h"

namespace tokenizers::detail {
template <class T>
T try_take(Result<T>&& r) {
  return std::move(*r);
}
inline void try_take(Result<void>&&) {}
}  // namespace tokenizers::detail

#define TOK_TRY(...)                                                   \
  ({                                                                   \
    auto tok_try_result_ = (__VA_ARGS__);                              \
    if (!tok_try_result_)                                              \
      return ::tl::unexpected(std::move(tok_try_result_).error());     \
    ::tokenizers::detail::try_take(std::move(tok_try_result_));        \
  })
