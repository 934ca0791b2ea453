// The Harmony layer's error value: one message in its final words.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace harmony {

struct Error {
  std::string text;
  const std::string& message() const { return text; }
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }

}  // namespace harmony
