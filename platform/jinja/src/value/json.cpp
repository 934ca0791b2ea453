#include "jinja/json.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "value/text.h"

namespace jinja {

namespace {

constexpr int kMaxJsonDepth = 512;

const char* type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return "Undefined";
    case Value::Kind::Namespace: return "Namespace";
    case Value::Kind::Callable: return "function";
    default: return "object";
  }
}

Error not_serializable(const Value& v) {
  return Error(Error::Kind::InvalidOperation,
               std::string("Object of type ") + type_name(v) + " is not JSON serializable");
}

Error too_long(const JsonStyle& st) {
  return Error(Error::Kind::LimitExceeded, "JSON text exceeds the limit of " + std::to_string(st.max_bytes) + " bytes");
}

void escape_string(std::string_view s, const JsonStyle& st, std::string& out) {
  out += '"';
  const auto offs = code_point_offsets(s);
  for (size_t i = 0; i + 1 < offs.size(); ++i) {
    const std::string_view ch = s.substr(offs[i], offs[i + 1] - offs[i]);
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    char buf[16];
    if (ch.size() == 1 && c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      if (c < 0x20 || (st.html_safe && (c == '&' || c == '\'' || c == '<' || c == '>'))) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    if (!st.ensure_ascii) {
      out += ch;
      continue;
    }
    uint32_t cp = 0xFFFD;
    if (ch.size() == 2) cp = ((c & 0x1Fu) << 6) | (ch[1] & 0x3Fu);
    else if (ch.size() == 3) cp = ((c & 0x0Fu) << 12) | ((ch[1] & 0x3Fu) << 6) | (ch[2] & 0x3Fu);
    else if (ch.size() == 4)
      cp = ((c & 0x07u) << 18) | ((ch[1] & 0x3Fu) << 12) | ((ch[2] & 0x3Fu) << 6) | (ch[3] & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      const uint32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp > 0x10FFFF ? 0xFFFD : cp);
    }
    out += buf;
  }
  out += '"';
}

Result<void> dump(const Value& v, const JsonStyle& st, int depth, std::string& out) {
  if (depth > kMaxJsonDepth) return tl::unexpected(Error(Error::Kind::LimitExceeded, "value nested too deeply for JSON"));
  if (out.size() > st.max_bytes) return tl::unexpected(too_long(st));
  auto newline = [&](int level) {
    out += '\n';
    const size_t pad = static_cast<size_t>(st.indent) * static_cast<size_t>(level);
    if (pad > st.max_bytes || out.size() + pad > st.max_bytes) return false;
    out.append(pad, ' ');
    return true;
  };
  const char* item_sep = st.indent >= 0 ? "," : (st.compact ? "," : ", ");
  const char* key_sep = st.compact && st.indent < 0 ? ":" : ": ";
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return {};
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return {};
    case Value::Kind::Int: out += std::to_string(v.as_int()); return {};
    case Value::Kind::Float: {
      const std::string f = format_float(v.as_float());
      out += f == "nan" ? "NaN" : f == "inf" ? "Infinity" : f == "-inf" ? "-Infinity" : f;
      return {};
    }
    case Value::Kind::String:
      if (out.size() + v.as_string().size() > st.max_bytes) return tl::unexpected(too_long(st));
      escape_string(v.as_string(), st, out);
      return {};
    case Value::Kind::List: {
      const auto& items = v.list_data().items;
      if (items.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += item_sep;
        if (st.indent >= 0 && !newline(depth + 1)) return tl::unexpected(too_long(st));
        JINJA_TRY(dump(items[i], st, depth + 1, out));
      }
      if (st.indent >= 0 && !newline(depth)) return tl::unexpected(too_long(st));
      out += ']';
      return {};
    }
    case Value::Kind::Dict: {
      const auto& entries = v.dict_data().entries;
      if (entries.empty()) {
        out += "{}";
        return {};
      }
      std::vector<const std::pair<std::string, Value>*> order;
      order.reserve(entries.size());
      for (const auto& e : entries) order.push_back(&e);
      if (st.sort_keys)
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) out += item_sep;
        if (st.indent >= 0 && !newline(depth + 1)) return tl::unexpected(too_long(st));
        escape_string(order[i]->first, st, out);
        out += key_sep;
        JINJA_TRY(dump(order[i]->second, st, depth + 1, out));
      }
      if (st.indent >= 0 && !newline(depth)) return tl::unexpected(too_long(st));
      out += '}';
      return {};
    }
    default: return tl::unexpected(not_serializable(v));
  }
}

Value from_json_at(const nlohmann::ordered_json& j, int depth) {
  using nlohmann::ordered_json;
  switch (j.type()) {
    case ordered_json::value_t::null: return Value::none();
    case ordered_json::value_t::boolean: return Value(j.get<bool>());
    case ordered_json::value_t::number_integer: return Value(j.get<int64_t>());
    case ordered_json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<int64_t>(u));
    }
    case ordered_json::value_t::number_float: return Value(j.get<double>());
    case ordered_json::value_t::string: return Value(j.get_ref<const std::string&>());
    case ordered_json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& x : j) items.push_back(depth > kMaxJsonDepth ? Value::none() : from_json_at(x, depth + 1));
      return Value::list(std::move(items));
    }
    case ordered_json::value_t::object: {
      Value d = Value::dict();
      auto& data = d.dict_data();
      for (auto it = j.begin(); it != j.end(); ++it)
        data.set(it.key(), depth > kMaxJsonDepth ? Value::none() : from_json_at(it.value(), depth + 1));
      return d;
    }
    default: return Value::none();  // binary and discarded values have no template form
  }
}

Result<nlohmann::ordered_json> to_json_at(const Value& v, int depth) {
  using nlohmann::ordered_json;
  if (depth > kMaxJsonDepth) return tl::unexpected(Error(Error::Kind::LimitExceeded, "value nested too deeply for JSON"));
  switch (v.kind()) {
    case Value::Kind::None: return ordered_json(nullptr);
    case Value::Kind::Bool: return ordered_json(v.as_bool());
    case Value::Kind::Int: return ordered_json(v.as_int());
    case Value::Kind::Float: return ordered_json(v.as_float());
    case Value::Kind::String: return ordered_json(v.as_string());
    case Value::Kind::List: {
      ordered_json a = ordered_json::array();
      for (const auto& x : v.list_data().items) a.push_back(JINJA_TRY(to_json_at(x, depth + 1)));
      return a;
    }
    case Value::Kind::Dict: {
      ordered_json o = ordered_json::object();
      for (const auto& [k, x] : v.dict_data().entries) o[k] = JINJA_TRY(to_json_at(x, depth + 1));
      return o;
    }
    default: return tl::unexpected(not_serializable(v));
  }
}

}  // namespace

Value from_json(const nlohmann::ordered_json& json) { return from_json_at(json, 0); }

Result<nlohmann::ordered_json> to_json(const Value& value) { return to_json_at(value, 0); }

Result<std::string> dump_json(const Value& value, const JsonStyle& style) {
  std::string out;
  JINJA_TRY(dump(value, style, 0, out));
  if (out.size() > style.max_bytes) return tl::unexpected(too_long(style));
  return out;
}

}  // namespace jinja
