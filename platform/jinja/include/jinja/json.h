#pragma once
// Conversion between template values and JSON, and the JSON text writer used
// by the `tojson` filter.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "jinja/error.h"
#include "jinja/value.h"

namespace jinja {

// Objects keep their key order; integers beyond int64 become floats.
Value from_json(const nlohmann::ordered_json& json);
// Fails for values JSON cannot hold (undefined, callables, namespaces).
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const Value& value);

struct JsonStyle {
  int indent = -1;           // < 0: one line; otherwise a new line per element, indented this much
  bool compact = false;      // one line: "," and ":" instead of Python's ", " and ": "
  bool sort_keys = false;    // otherwise map entries keep their order
  bool ensure_ascii = false; // non-ASCII characters as \uXXXX escapes
  bool html_safe = false;    // & ' < > as \u0026 \u0027 \u003c \u003e
  size_t max_bytes = SIZE_MAX;  // a longer text fails with kind LimitExceeded
};

// Writes `value` as JSON text in the given style, the way Python's json.dumps
// formats numbers. Fails with kind InvalidOperation for values JSON cannot hold.
[[nodiscard]] Result<std::string> dump_json(const Value& value, const JsonStyle& style);

}  // namespace jinja
