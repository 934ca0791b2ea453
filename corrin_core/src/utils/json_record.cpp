#include "utils/json_record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace corrin_core::utils {

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  JsonResult<JsonValue> document() {
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  tl::unexpected<JsonError> fail(std::string msg) const {
    return tl::unexpected(JsonError{std::move(msg), line_, i_ - line_start_ + 1});
  }
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  JsonResult<JsonValue> value(int depth) {
    skip_ws();
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    JsonValue v;
    v.line = line_;
    v.column = i_ - line_start_ + 1;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.type = JsonValue::Type::Object;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return v;
      }
      while (true) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"') return fail("key must be a string");
        auto key = string();
        if (!key) return tl::unexpected(key.error());
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected `:`");
        ++i_;
        auto member = value(depth + 1);
        if (!member) return member;
        v.members.push_back(JsonMember{std::move(*key), std::move(*member)});
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          return v;
        }
        return fail("expected `,` or `}`");
      }
    }
    if (c == '[') {
      ++i_;
      v.type = JsonValue::Type::Array;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return v;
      }
      while (true) {
        auto item = value(depth + 1);
        if (!item) return item;
        v.items.push_back(std::move(*item));
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          return v;
        }
        return fail("expected `,` or `]`");
      }
    }
    if (c == '"') {
      auto str = string();
      if (!str) return tl::unexpected(str.error());
      v.type = JsonValue::Type::String;
      v.text = std::move(*str);
      return v;
    }
    if (literal("null")) return v;
    if (literal("true")) {
      v.type = JsonValue::Type::Bool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.type = JsonValue::Type::Bool;
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i_;
      if (s_[i_] == '-') ++i_;
      auto digits = [&] {
        size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - from;
      };
      if (i_ < s_.size() && s_[i_] == '0') {
        ++i_;
      } else if (digits() == 0) {
        return fail("invalid number");
      }
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (digits() == 0) return fail("invalid number");
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (digits() == 0) return fail("invalid number");
      }
      v.type = JsonValue::Type::Number;
      v.text = std::string(s_.substr(start, i_ - start));
      return v;
    }
    return fail("expected value");
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::optional<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  JsonResult<std::string> string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail("invalid escape");
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            if (!literal("\\u")) return fail("lone leading surrogate in hex escape");
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail("invalid unicode code point");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            return fail("invalid unicode code point");
          }
          put_utf8(out, *cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

std::string unexpected_text(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JsonValue::Type::Number:
      return (v.text.find_first_of(".eE") == std::string::npos ? "integer `" : "floating point `") +
             v.text + "`";
    case JsonValue::Type::String: return "string \"" + v.text + "\"";
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

JsonError at(const JsonValue& v, std::string msg) { return JsonError{std::move(msg), v.line, v.column}; }

bool is_integer_text(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

}  // namespace

JsonResult<JsonValue> parse_json(std::string_view text) { return Parser(text).document(); }

JsonError invalid_type(const JsonValue& v, std::string_view expected) {
  return at(v, "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
}

JsonError missing_field(const JsonValue& record, std::string_view field) {
  return at(record, "missing field `" + std::string(field) + "`");
}

JsonResult<std::vector<const JsonValue*>> record_fields(const JsonValue& v, std::string_view name,
                                                        std::span<const std::string_view> fields,
                                                        bool array_exact) {
  std::vector<const JsonValue*> out(fields.size(), nullptr);
  if (v.type == JsonValue::Type::Object) {
    for (const auto& [key, value] : v.members) {
      for (size_t f = 0; f < fields.size(); ++f) {
        if (key != fields[f]) continue;
        if (out[f]) return tl::unexpected(at(value, "duplicate field `" + key + "`"));
        out[f] = &value;
      }
    }
    return out;
  }
  if (v.type == JsonValue::Type::Array) {
    const std::string expected = std::string(name) + " with " + std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " element" : " elements");
    if (v.items.size() > fields.size())
      return tl::unexpected(at(v, "invalid length " + std::to_string(v.items.size()) +
                                      ", expected " + expected));
    if (array_exact && v.items.size() < fields.size())
      return tl::unexpected(at(v, "invalid length " + std::to_string(v.items.size()) +
                                      ", expected " + expected));
    for (size_t k = 0; k < v.items.size(); ++k) out[k] = &v.items[k];
    return out;
  }
  return tl::unexpected(invalid_type(v, name));
}

JsonResult<bool> read_bool(const JsonValue& v) {
  if (v.type != JsonValue::Type::Bool) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

JsonResult<std::string> read_string(const JsonValue& v) {
  if (v.type != JsonValue::Type::String) return tl::unexpected(invalid_type(v, "a string"));
  return v.text;
}

JsonResult<double> read_f64(const JsonValue& v) {
  if (v.type != JsonValue::Type::Number) return tl::unexpected(invalid_type(v, "f64"));
  return std::strtod(v.text.c_str(), nullptr);
}

JsonResult<float> read_f32(const JsonValue& v) {
  if (v.type != JsonValue::Type::Number) return tl::unexpected(invalid_type(v, "f32"));
  return static_cast<float>(std::strtod(v.text.c_str(), nullptr));
}

JsonResult<uint64_t> read_u64(const JsonValue& v) {
  if (v.type != JsonValue::Type::Number || !is_integer_text(v.text) || v.text.starts_with('-'))
    return tl::unexpected(invalid_type(v, "u64"));
  errno = 0;
  unsigned long long n = std::strtoull(v.text.c_str(), nullptr, 10);
  if (errno == ERANGE) return tl::unexpected(invalid_type(v, "u64"));
  return static_cast<uint64_t>(n);
}

JsonResult<uint32_t> read_u32(const JsonValue& v) {
  auto n = read_u64(v);
  if (!n || *n > 0xFFFFFFFFull) {
    if (n) return tl::unexpected(at(v, "invalid value: integer `" + v.text + "`, expected u32"));
    return tl::unexpected(invalid_type(v, "u32"));
  }
  return static_cast<uint32_t>(*n);
}

JsonResult<std::vector<std::string>> read_string_list(const JsonValue& v) {
  if (v.type != JsonValue::Type::Array) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    auto s = read_string(item);
    if (!s) return tl::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

JsonResult<std::map<std::string, std::string>> read_string_map(const JsonValue& v) {
  if (v.type != JsonValue::Type::Object) return tl::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.members) {
    auto s = read_string(item);
    if (!s) return tl::unexpected(s.error());
    out[k] = std::move(*s);
  }
  return out;
}

}  // namespace corrin_core::utils
