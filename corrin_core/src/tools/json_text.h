// Reading and writing the JSON that models write: exactly one value per text,
// nesting bounded so that hostile output cannot exhaust the stack, failures
// as values that tell an unfinished text from a wrong one.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tessra_core/error.h"

namespace corrin_core {

// Deepest nesting of arrays and objects accepted in model output.
inline constexpr int kJsonDepthLimit = 128;

struct JsonReadError {
  std::string message;
  // The text ended inside a value (an open array, object, string or literal):
  // more text may still complete it.
  bool unfinished = false;
};

template <class T>
using JsonRead = tl::expected<T, JsonReadError>;

// The one JSON value of `text`; blanks may surround it, anything else after it
// fails as "trailing characters at line L column C". With `call_depth` >= 1, a
// call key ("name"/"function", "parameters"/"arguments") given twice in an
// object at that depth fails as "duplicate field `name`" (or `parameters`);
// the JSON library alone would keep the last value silently.
JsonRead<nlohmann::json> read_json(std::string_view text, int call_depth = 0);
// The same, keeping object keys in the order written.
JsonRead<nlohmann::ordered_json> read_ordered_json(std::string_view text);

// Compact text (no blanks, non-ASCII kept as is); fails when a string holds
// bytes that are not UTF-8.
[[nodiscard]] tessra_core::Result<std::string> write_json(const nlohmann::json& v);
[[nodiscard]] tessra_core::Result<std::string> write_json(const nlohmann::ordered_json& v);

// The insertion-ordered copy of a value.
nlohmann::ordered_json to_ordered(const nlohmann::json& v);

}  // namespace corrin_core
