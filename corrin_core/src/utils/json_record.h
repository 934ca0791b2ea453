// Strict reading of the engine's JSON records from the complete text of a
// file: exact keys, unknown keys skipped, a listed key given twice is an error,
// an array in declaration order stands for the object, nothing but whitespace
// after the value. Every error names the line and column where it was found.
//
// The document is parsed into JsonValue (objects keep duplicate keys and
// their order, numbers keep their text) and the record readers walk it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corrin_core::utils {

struct JsonMember;

struct JsonValue {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in file order, repeated keys kept
  std::size_t line = 1, column = 1;  // where the value starts
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

struct JsonError {
  std::string message;
  std::size_t line = 0, column = 0;
  // "<message> at line <l> column <c>"
  std::string text() const;
};

template <class T>
using JsonResult = tl::expected<T, JsonError>;

// The one value of a text; anything but whitespace after it is an error.
JsonResult<JsonValue> parse_json(std::string_view text);

// The fields of a record, one slot per declared field (nullptr: not given).
// name is the record's expectation text ("struct ChatTemplate"). array_exact:
// an array must give every field; otherwise it may stop early.
JsonResult<std::vector<const JsonValue*>> record_fields(const JsonValue& v, std::string_view name,
                                                        std::span<const std::string_view> fields,
                                                        bool array_exact);

JsonError invalid_type(const JsonValue& v, std::string_view expected);
JsonError missing_field(const JsonValue& record, std::string_view field);

// Typed readers of one value. The optional forms read null as absent.
JsonResult<bool> read_bool(const JsonValue& v);
JsonResult<std::string> read_string(const JsonValue& v);
JsonResult<double> read_f64(const JsonValue& v);
JsonResult<float> read_f32(const JsonValue& v);
JsonResult<uint64_t> read_u64(const JsonValue& v);
JsonResult<uint32_t> read_u32(const JsonValue& v);
JsonResult<std::vector<std::string>> read_string_list(const JsonValue& v);
// Later entries replace earlier ones with the same key.
JsonResult<std::map<std::string, std::string>> read_string_map(const JsonValue& v);

template <class T, class F>
JsonResult<std::optional<T>> read_optional(const JsonValue* v, F&& reader) {
  if (!v || v->type == JsonValue::Type::Null) return std::optional<T>();
  auto r = reader(*v);
  if (!r) return tl::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

}  // namespace corrin_core::utils
