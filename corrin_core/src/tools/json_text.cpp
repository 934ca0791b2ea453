#include "tools/json_text.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace corrin_core {

namespace {

using tessra_core::Error;

// "line L column C" of a byte offset, both counted from 1.
std::string position_text(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

const char* call_field(const std::string& key) {
  if (key == "name" || key == "function") return "name";
  if (key == "parameters" || key == "arguments") return "parameters";
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just past the JSON value at the start of `text` (after blanks),
// for text the reader has already accepted as one whole value.
std::size_t value_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (is_blank(c) || c == ',' || c == ':')) {
      return i;  // the end of a number or literal
    }
  }
  return text.size();
}

struct TooDeep {};

template <class J>
JsonRead<J> read_impl(std::string_view text, int call_depth) {
  std::vector<std::vector<std::string>> keys;  // keys of each open object
  std::optional<std::string> duplicate;
  auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) {
    using E = typename J::parse_event_t;
    if (ev == E::object_start || ev == E::array_start) {
      // `depth` counts the containers around this one.
      if (depth + 1 > kJsonDepthLimit) throw TooDeep{};
      if (ev == E::object_start) keys.emplace_back();
    } else if (ev == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == E::key && call_depth > 0 && !keys.empty()) {
      const std::string key = parsed.template get<std::string>();
      auto& seen = keys.back();
      if (depth == call_depth && !duplicate && call_field(key) &&
          std::find(seen.begin(), seen.end(), key) != seen.end())
        duplicate = call_field(key);
      seen.push_back(key);
    }
    return true;
  };
  J j;
  try {
    j = J::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return tl::unexpected(JsonReadError{"recursion limit exceeded", false});
  } catch (const typename J::parse_error& e) {
    const std::string what = e.what();
    // Not "unexpected end of input": that one is the text ending too early.
    if (what.ends_with("; expected end of input")) {
      std::size_t at = value_end(text);
      while (at < text.size() && is_blank(text[at])) ++at;
      return tl::unexpected(JsonReadError{"trailing characters at " + position_text(text, at), false});
    }
    // The reader stopped past the last byte: the text ended inside a value.
    return tl::unexpected(JsonReadError{what, e.byte > text.size()});
  } catch (const typename J::exception& e) {
    return tl::unexpected(JsonReadError{e.what(), false});
  }
  if (duplicate) return tl::unexpected(JsonReadError{"duplicate field `" + *duplicate + "`", false});
  return j;
}

template <class J>
tessra_core::Result<std::string> write_impl(const J& v) {
  try {
    return v.dump();
  } catch (const typename J::exception& e) {
    return tl::unexpected(Error::msg(std::string("cannot write JSON: ") + e.what()));
  }
}

}  // namespace

JsonRead<nlohmann::json> read_json(std::string_view text, int call_depth) {
  return read_impl<nlohmann::json>(text, call_depth);
}

JsonRead<nlohmann::ordered_json> read_ordered_json(std::string_view text) {
  return read_impl<nlohmann::ordered_json>(text, 0);
}

tessra_core::Result<std::string> write_json(const nlohmann::json& v) { return write_impl(v); }
tessra_core::Result<std::string> write_json(const nlohmann::ordered_json& v) { return write_impl(v); }

nlohmann::ordered_json to_ordered(const nlohmann::json& v) {
  using nlohmann::ordered_json;
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, x] : v.items()) out[k] = to_ordered(x);
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& x : v) out.push_back(to_ordered(x));
    return out;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null: return nullptr;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    case nlohmann::json::value_t::string: return v.get<std::string>();
    default: return nullptr;  // binary values never come from text
  }
}

}  // namespace corrin_core
