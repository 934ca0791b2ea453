// The hub access token: resolving a TokenSource.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "pipeline/loaders.h"

namespace corrin_core::utils {

// The one failure of token resolution.
struct TokenRetrievalError {
  enum class Kind { HomeDirectoryMissing };
  Kind kind = Kind::HomeDirectoryMissing;
  std::string message() const { return "No home directory."; }
  std::string debug_text() const { return "HomeDirectoryMissing"; }
};

// The token of a source, trimmed of Unicode whitespace (an empty token stays a
// present, empty token); absent means anonymous access. A source that names a
// variable or file that cannot be read is logged at info level and gives
// absent. Reads the environment and files afresh; callable from any thread.
tl::expected<std::optional<std::string>, TokenRetrievalError> get_token(
    const pipeline::TokenSource& source);

}  // namespace corrin_core::utils
