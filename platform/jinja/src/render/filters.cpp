// The built-in filters (`value | name(args)`), with Jinja's semantics.
#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "jinja/json.h"
#include "render/renderer.h"
#include "value/text.h"

namespace jinja::detail {

namespace {

using Args = CallArgs;

Result<Value> attr_path(const Value& v, const Value& attribute) {
  if (attribute.is_number() && !attribute.is_float()) return get_item(v, attribute);
  if (!attribute.is_string()) return tl::unexpected(type_error("attribute must be a text or an integer"));
  Value cur = v;
  std::string_view path = attribute.as_string();
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    int64_t idx = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), idx);
    if (!part.empty() && ec == std::errc() && ptr == part.data() + part.size()) cur = JINJA_TRY(get_item(cur, Value(idx)));
    else cur = JINJA_TRY(get_item(cur, Value(part)));
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

Value ignore_case(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Value(to_lower(v.as_string()));
  return v;
}

int rank(const Value& v) {
  if (v.is_number()) return 0;
  if (v.is_string()) return 1;
  if (v.is_list()) return 2;
  return 3;
}

// A total order that never fails, so the sort itself stays well defined; it
// records when Python would have refused to order the two values, and stops
// comparing (records `over`) once the work exceeds the step budget.
struct SortState {
  bool bad = false;
  bool over = false;
  uint64_t work = 0;
  uint64_t cap = 0;
};

int total_cmp(const Value& a, const Value& b, SortState& st, int depth) {
  if (++st.work > st.cap) {
    st.over = true;
    return 0;
  }
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) {
    st.bad = true;
    return ra < rb ? -1 : 1;
  }
  switch (ra) {
    case 0: {
      if (!a.is_float() && !b.is_float()) {
        const int64_t x = a.as_int(), y = b.as_int();
        return x < y ? -1 : x > y ? 1 : 0;
      }
      const double x = a.as_float(), y = b.as_float();
      const bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx || ny) return nx == ny ? 0 : nx ? 1 : -1;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case 1: {
      const int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 2: {
      if (depth > 256) {
        st.bad = true;
        return 0;
      }
      const auto& x = a.list_data().items;
      const auto& y = b.list_data().items;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = total_cmp(x[i], y[i], st, depth + 1)) return c;
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    default: st.bad = true; return 0;
  }
}

// Sorts `items` by `keys` (same length), stably; `reverse` keeps equal
// elements in their original order, as Python's sorted() does.
Result<std::vector<Value>> sort_by_keys(Renderer& r, const std::vector<Value>& items, const std::vector<Value>& keys,
                                        bool reverse) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  SortState st;
  st.cap = r.remaining_steps();
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (st.over) return false;
    const int c = total_cmp(keys[x], keys[y], st, 0);
    return reverse ? c > 0 : c < 0;
  });
  if (st.over) return tl::unexpected(Error(Error::Kind::LimitExceeded, "sorting exceeded the step limit"));
  JINJA_TRY(r.charge(st.work));
  if (st.bad) return tl::unexpected(type_error("'<' not supported between the values being sorted"));
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(items[i]);
  return out;
}

Result<bool> bool_arg(const Params& p, size_t i, bool fallback) {
  if (!p.has(i)) return fallback;
  return p.get(i).truthy();
}

Result<Value> f_tojson(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "tojson", {"indent"}));
  JsonStyle st;
  st.sort_keys = true;
  st.ensure_ascii = true;
  st.html_safe = true;
  st.max_bytes = r.options().max_output_bytes;
  if (p.has(0) && !p.get(0).is_none()) {
    if (!p.get(0).is_number() || p.get(0).is_float()) return tl::unexpected(type_error("tojson indent must be an integer"));
    // A negative indent writes line breaks only, as Python does.
    const int64_t indent = std::max<int64_t>(p.get(0).as_int(), 0);
    JINJA_TRY(r.check_text(static_cast<size_t>(std::min<int64_t>(indent, INT32_MAX))));
    st.indent = static_cast<int>(indent);
  }
  std::string out = JINJA_TRY(dump_json(v, st));
  JINJA_TRY(r.charge(out.size() / 64));
  return Value(std::move(out));
}

Result<Value> f_trim(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "trim", {"chars"}));
  const std::string s = JINJA_TRY(r.text(v));
  if (p.has(0) && !p.get(0).is_none()) {
    if (!p.get(0).is_string()) return tl::unexpected(type_error("trim chars must be a text"));
    if (p.get(0).as_string().empty()) return Value(s);
    return Value(strip(s, p.get(0).as_string(), true, true));
  }
  return Value(strip(s, {}, true, true));
}

Result<Value> f_length(Renderer&, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "length", {}));
  switch (v.kind()) {
    case Value::Kind::Undefined: return Value(int64_t{0});
    case Value::Kind::String: return Value(static_cast<int64_t>(code_point_count(v.as_string())));
    case Value::Kind::List: return Value(static_cast<int64_t>(v.list_data().items.size()));
    case Value::Kind::Dict: return Value(static_cast<int64_t>(v.dict_data().entries.size()));
    default: return tl::unexpected(type_error(std::string("object of type '") + type_name(v) + "' has no len()"));
  }
}

template <std::string (*Fn)(std::string_view)>
Result<Value> text_filter(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "filter", {}));
  return Value(Fn(JINJA_TRY(r.text(v))));
}

std::string jinja_title(std::string_view s) {
  // Words start after runs of whitespace, "-", "(", "{", "[" or "<".
  std::string out;
  bool start = true;
  for (char c : s) {
    const bool sep = is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
    if (sep) {
      out += c;
      start = true;
      continue;
    }
    if (start) out += to_upper(std::string_view(&c, 1));
    else out += to_lower(std::string_view(&c, 1));
    start = false;
  }
  return out;
}

Result<Value> f_join(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "join", {"d", "attribute"}));
  const std::string sep = p.has(0) ? JINJA_TRY(r.text(p.get(0))) : std::string();
  auto items = JINJA_TRY(r.items(v));
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    const Value x = p.has(1) && !p.get(1).is_none() ? JINJA_TRY(attr_path(items[i], p.get(1))) : items[i];
    out += JINJA_TRY(r.text(x));
    JINJA_TRY(r.check_text(out.size()));
  }
  return Value(std::move(out));
}

Result<Value> f_replace(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "replace", {"old", "new", "count"}, 2));
  int64_t count = -1;
  if (p.has(2) && !p.get(2).is_none()) {
    if (!p.get(2).is_number()) return tl::unexpected(type_error("replace count must be an integer"));
    count = p.get(2).as_int();
  }
  std::string out = replace_text(JINJA_TRY(r.text(v)), JINJA_TRY(r.text(p.get(0))), JINJA_TRY(r.text(p.get(1))), count);
  JINJA_TRY(r.check_text(out.size()));
  return Value(std::move(out));
}

Result<Value> f_default(Renderer&, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "default", {"default_value", "boolean"}));
  const bool boolean = JINJA_TRY(bool_arg(p, 1, false));
  if (v.is_undefined() || (boolean && !v.truthy())) return p.has(0) ? p.get(0) : Value("");
  return v;
}

Result<Value> f_first(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "first", {}));
  auto items = JINJA_TRY(r.items(v));
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}

Result<Value> f_last(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "last", {}));
  auto items = JINJA_TRY(r.items(v));
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

Result<Value> f_items(Renderer& r, const Value& v, Args& args) {
  if (v.is_undefined()) return Value::list();
  if (!v.is_dict()) return tl::unexpected(type_error("Can only get item pairs from a mapping."));
  return call_method(r, v, "items", args);
}

Result<std::vector<Value>> select_items(Renderer& r, const Value& v, Args& args, bool by_attr, bool keep,
                                        std::string_view name) {
  auto items = JINJA_TRY(r.items(v));
  size_t first_arg = 0;
  Value attribute;
  if (by_attr) {
    if (args.positional.empty()) return tl::unexpected(Error(Error::Kind::BadArguments, std::string(name) + "() missing the attribute"));
    attribute = args.positional[0];
    first_arg = 1;
  }
  std::string test;
  CallArgs test_args;
  if (args.positional.size() > first_arg) {
    if (!args.positional[first_arg].is_string())
      return tl::unexpected(type_error(std::string(name) + "() test name must be a text"));
    test = args.positional[first_arg].as_string();
    test_args.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(first_arg) + 1,
                                args.positional.end());
    test_args.keywords = args.keywords;
  }
  std::vector<Value> out;
  for (const auto& item : items) {
    JINJA_TRY(r.step());
    const Value x = by_attr ? JINJA_TRY(attr_path(item, attribute)) : item;
    bool pass = false;
    if (test.empty()) {
      pass = x.truthy();
    } else {
      CallArgs a = test_args;
      pass = JINJA_TRY(r.apply_test(test, x, a));
    }
    if (pass == keep) out.push_back(item);
  }
  return out;
}

Result<Value> f_selectattr(Renderer& r, const Value& v, Args& a) { return Value::list(JINJA_TRY(select_items(r, v, a, true, true, "selectattr"))); }
Result<Value> f_rejectattr(Renderer& r, const Value& v, Args& a) { return Value::list(JINJA_TRY(select_items(r, v, a, true, false, "rejectattr"))); }
Result<Value> f_select(Renderer& r, const Value& v, Args& a) { return Value::list(JINJA_TRY(select_items(r, v, a, false, true, "select"))); }
Result<Value> f_reject(Renderer& r, const Value& v, Args& a) { return Value::list(JINJA_TRY(select_items(r, v, a, false, false, "reject"))); }

Result<Value> f_map(Renderer& r, const Value& v, Args& args) {
  auto items = JINJA_TRY(r.items(v));
  std::vector<Value> out;
  out.reserve(items.size());
  if (const Value* attribute = args.keyword("attribute")) {
    if (!args.positional.empty()) return tl::unexpected(Error(Error::Kind::BadArguments, "map() takes an attribute or a filter, not both"));
    const Value* dflt = args.keyword("default");
    for (const auto& item : items) {
      JINJA_TRY(r.step());
      Value x = JINJA_TRY(attr_path(item, *attribute));
      if (x.is_undefined() && dflt) x = *dflt;
      out.push_back(std::move(x));
    }
    return Value::list(std::move(out));
  }
  if (args.positional.empty() || !args.positional[0].is_string())
    return tl::unexpected(Error(Error::Kind::BadArguments, "map() needs a filter name or attribute="));
  const std::string filter = args.positional[0].as_string();
  CallArgs rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keywords = args.keywords;
  for (const auto& item : items) {
    CallArgs a = rest;
    out.push_back(JINJA_TRY(r.apply_filter(filter, item, a)));
  }
  return Value::list(std::move(out));
}

Result<Value> f_list(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "list", {}));
  return Value::list(JINJA_TRY(r.items(v)));
}

Result<Value> f_safe(Renderer&, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "safe", {}));
  return v;
}

Result<Value> f_string(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "string", {}));
  return Value(JINJA_TRY(r.text(v)));
}

// Python's float(text): optional spaces and sign, digits, "inf", "nan".
std::optional<double> parse_float(std::string_view s) {
  s = strip(s, {}, true, true);
  if (s.empty()) return std::nullopt;
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return std::nullopt;
      continue;
    }
    t += s[i];
  }
  const std::string lower = to_lower(t);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") return lower[0] == '-' ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-'))
      return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> parse_int(std::string_view s, int base) {
  s = strip(s, {}, true, true);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto has_prefix = [&](char p) {
    return s.size() > 2 && s[0] == '0' && (s[1] == p || s[1] == p - 'a' + 'A');
  };
  const char prefixes[] = {'x', 'o', 'b'};
  const int bases[] = {16, 8, 2};
  bool prefixed = false;
  for (int k = 0; k < 3; ++k) {
    if ((base == 0 || base == bases[k]) && has_prefix(prefixes[k])) {
      base = bases[k];
      s.remove_prefix(2);
      prefixed = true;
      break;
    }
  }
  if (base == 0) {
    if (!prefixed && s.size() > 1 && s[0] == '0') return std::nullopt;  // Python refuses "010" here
    base = 10;
  }
  if (s.empty()) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits += s[i];
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

std::optional<int64_t> float_to_int(double d) {
  if (std::isnan(d) || std::isinf(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

Result<Value> f_int(Renderer&, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "int", {"default", "base"}));
  const Value dflt = p.has(0) ? p.get(0) : Value(int64_t{0});
  int base = 10;
  if (p.has(1)) {
    if (!p.get(1).is_number() || p.get(1).is_float()) return tl::unexpected(type_error("int base must be an integer"));
    const int64_t b = p.get(1).as_int();
    if (b != 0 && (b < 2 || b > 36)) return tl::unexpected(Error(Error::Kind::BadArguments, "int() base must be >= 2 and <= 36, or 0"));
    base = static_cast<int>(b);
  }
  if (v.is_undefined()) return tl::unexpected(undefined_error(v));
  if (v.is_bool() || v.is_int()) return Value(v.as_int());
  if (v.is_float()) {
    if (auto i = float_to_int(v.as_float())) return Value(*i);
    return dflt;
  }
  if (v.is_string()) {
    if (auto i = parse_int(v.as_string(), base)) return Value(*i);
    if (auto d = parse_float(v.as_string()))
      if (auto i = float_to_int(*d)) return Value(*i);
  }
  return dflt;
}

Result<Value> f_float(Renderer&, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "float", {"default"}));
  const Value dflt = p.has(0) ? p.get(0) : Value(0.0);
  if (v.is_undefined()) return tl::unexpected(undefined_error(v));
  if (v.is_number()) return Value(v.as_float());
  if (v.is_string())
    if (auto d = parse_float(v.as_string())) return Value(*d);
  return dflt;
}

Result<Value> f_abs(Renderer&, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "abs", {}));
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_number()) {
    if (v.as_int() == INT64_MIN) return tl::unexpected(Error(Error::Kind::InvalidOperation, "integer overflow"));
    return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  return tl::unexpected(type_error(std::string("bad operand type for abs(): '") + type_name(v) + "'"));
}

Result<Value> f_round(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "round", {"precision", "method"}));
  int64_t precision = 0;
  if (p.has(0)) {
    if (!p.get(0).is_number() || p.get(0).is_float()) return tl::unexpected(type_error("round precision must be an integer"));
    precision = std::clamp<int64_t>(p.get(0).as_int(), -308, 308);
  }
  const std::string method = p.has(1) ? JINJA_TRY(r.text(p.get(1))) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    return tl::unexpected(Error(Error::Kind::BadArguments, "method must be common, ceil or floor"));
  if (!v.is_number()) return tl::unexpected(type_error(std::string("type ") + type_name(v) + " doesn't define __round__ method"));
  if (method == "common" && !v.is_float()) return Value(v.as_int());
  const double x = v.as_float();
  if (method == "common" && precision >= 0 && std::isfinite(x)) {
    // Python rounds the exact binary value half to even at that decimal
    // place; printf's fixed notation does the same.
    const int digits = static_cast<int>(precision);
    const int len = std::snprintf(nullptr, 0, "%.*f", digits, x);
    std::string buf(static_cast<size_t>(len) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), "%.*f", digits, x);
    return Value(std::strtod(buf.c_str(), nullptr));
  }
  const double scale = std::pow(10.0, static_cast<double>(precision));
  double y = x * scale;
  if (method == "ceil") y = std::ceil(y);
  else if (method == "floor") y = std::floor(y);
  else y = std::nearbyint(y);  // Python rounds halves to even
  return Value(y / scale);
}

Result<Value> f_unique(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "unique", {"case_sensitive", "attribute"}));
  const bool cs = JINJA_TRY(bool_arg(p, 0, false));
  auto items = JINJA_TRY(r.items(v));
  std::vector<Value> out, seen;
  for (const auto& item : items) {
    Value key = p.has(1) && !p.get(1).is_none() ? JINJA_TRY(attr_path(item, p.get(1))) : item;
    key = ignore_case(key, cs);
    bool dup = false;
    for (const auto& s : seen) {
      JINJA_TRY(r.step());
      if (JINJA_TRY(r.eq(s, key))) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return Value::list(std::move(out));
}

Result<Value> f_reverse(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "reverse", {}));
  if (v.is_string()) {
    const auto offs = code_point_offsets(v.as_string());
    std::string out;
    for (size_t i = offs.size() - 1; i > 0; --i) out.append(v.as_string(), offs[i - 1], offs[i] - offs[i - 1]);
    return Value(std::move(out));
  }
  auto items = JINJA_TRY(r.items(v));
  std::reverse(items.begin(), items.end());
  return Value::list(std::move(items));
}

Result<Value> f_sort(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "sort", {"reverse", "case_sensitive", "attribute"}));
  const bool rev = JINJA_TRY(bool_arg(p, 0, false));
  const bool cs = JINJA_TRY(bool_arg(p, 1, false));
  auto items = JINJA_TRY(r.items(v));
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const auto& item : items) {
    const Value k = p.has(2) && !p.get(2).is_none() ? JINJA_TRY(attr_path(item, p.get(2))) : item;
    keys.push_back(ignore_case(k, cs));
  }
  return Value::list(JINJA_TRY(sort_by_keys(r, items, keys, rev)));
}

Result<Value> f_dictsort(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "dictsort", {"case_sensitive", "by", "reverse"}));
  const bool cs = JINJA_TRY(bool_arg(p, 0, false));
  const std::string by = p.has(1) ? JINJA_TRY(r.text(p.get(1))) : "key";
  if (by != "key" && by != "value") return tl::unexpected(Error(Error::Kind::BadArguments, "You can only sort by either \"key\" or \"value\""));
  const bool rev = JINJA_TRY(bool_arg(p, 2, false));
  if (!v.is_dict()) return tl::unexpected(type_error("dictsort needs a mapping"));
  std::vector<Value> items, keys;
  for (const auto& [k, x] : v.dict_data().entries) {
    items.push_back(Value::tuple({Value(k), x}));
    keys.push_back(ignore_case(by == "key" ? Value(k) : x, cs));
  }
  return Value::list(JINJA_TRY(sort_by_keys(r, items, keys, rev)));
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      lines.push_back(s.substr(start, i - start));
      i += (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

Result<Value> f_indent(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "indent", {"width", "first", "blank"}));
  std::string indention;
  if (p.has(0) && p.get(0).is_string()) {
    indention = p.get(0).as_string();
  } else {
    int64_t width = 4;
    if (p.has(0)) {
      if (!p.get(0).is_number() || p.get(0).is_float()) return tl::unexpected(type_error("indent width must be an integer or a text"));
      width = p.get(0).as_int();
    }
    JINJA_TRY(r.check_text(static_cast<size_t>(std::max<int64_t>(width, 0))));
    indention.assign(static_cast<size_t>(std::max<int64_t>(width, 0)), ' ');
  }
  const bool first = JINJA_TRY(bool_arg(p, 1, false));
  const bool blank = JINJA_TRY(bool_arg(p, 2, false));
  const std::string s = JINJA_TRY(r.text(v)) + "\n";
  const auto lines = split_lines(s);
  JINJA_TRY(r.check_text(s.size() + lines.size() * indention.size() + indention.size()));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) {
      out += '\n';
      if (blank || !lines[i].empty()) out += indention;
    }
    out += lines[i];
  }
  if (first) out = indention + out;
  return Value(std::move(out));
}

Result<Value> f_wordcount(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "wordcount", {}));
  const std::string s = JINJA_TRY(r.text(v));
  int64_t n = 0;
  bool in_word = false;
  for (unsigned char c : s) {
    const bool w = std::isalnum(c) || c == '_' || c >= 0x80;
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

Result<Value> f_escape(Renderer& r, const Value& v, Args& args) {
  JINJA_TRY(Params::bind(args, "escape", {}));
  return Value(html_escape(JINJA_TRY(r.text(v))));
}

Result<Value> f_sum(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, "sum", {"attribute", "start"}));
  auto items = JINJA_TRY(r.items(v));
  Value total = p.has(1) ? p.get(1) : Value(int64_t{0});
  for (const auto& item : items) {
    const Value x = p.has(0) && !p.get(0).is_none() ? JINJA_TRY(attr_path(item, p.get(0))) : item;
    if (!x.is_number() || !total.is_number()) return tl::unexpected(type_error(std::string("unsupported operand type(s) for +: '") + type_name(total) + "' and '" + type_name(x) + "'"));
    if (x.is_float() || total.is_float()) {
      total = Value(total.as_float() + x.as_float());
    } else {
      int64_t s = 0;
      if (__builtin_add_overflow(total.as_int(), x.as_int(), &s)) return tl::unexpected(Error(Error::Kind::InvalidOperation, "integer overflow"));
      total = Value(s);
    }
  }
  return total;
}

template <bool Max>
Result<Value> f_minmax(Renderer& r, const Value& v, Args& args) {
  auto p = JINJA_TRY(Params::bind(args, Max ? "max" : "min", {"case_sensitive", "attribute"}));
  const bool cs = JINJA_TRY(bool_arg(p, 0, false));
  auto items = JINJA_TRY(r.items(v));
  if (items.empty()) return Value::undefined(Max ? "No aggregated item, sequence was empty." : "No aggregated item, sequence was empty.");
  size_t best = 0;
  Value best_key;
  for (size_t i = 0; i < items.size(); ++i) {
    Value k = p.has(1) && !p.get(1).is_none() ? JINJA_TRY(attr_path(items[i], p.get(1))) : items[i];
    k = ignore_case(k, cs);
    if (i == 0) {
      best_key = k;
      continue;
    }
    const int c = JINJA_TRY(r.compare(k, best_key));
    if (Max ? c > 0 : c < 0) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

Result<Value> f_format(Renderer& r, const Value& v, Args& args) {
  // printf-style: %s, %d, %i, %r and %%.
  const std::string fmt = JINJA_TRY(r.text(v));
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    const char c = fmt[++i];
    if (c == '%') {
      out += '%';
      continue;
    }
    if (next >= args.positional.size())
      return tl::unexpected(Error(Error::Kind::BadArguments, "not enough arguments for format string"));
    const Value& a = args.positional[next++];
    if (c == 's') out += JINJA_TRY(r.text(a));
    else if (c == 'r') out += JINJA_TRY(r.text(a, true));
    else if (c == 'd' || c == 'i') {
      if (!a.is_number()) return tl::unexpected(type_error("%d format: a number is required"));
      if (a.is_float() && !std::isfinite(a.as_float()))
        return tl::unexpected(Error(Error::Kind::InvalidOperation, "cannot convert float " + format_float(a.as_float()) + " to integer"));
      out += std::to_string(a.is_float() ? static_cast<int64_t>(std::trunc(std::clamp(a.as_float(), -9.2e18, 9.2e18))) : a.as_int());
    } else {
      return tl::unexpected(Error(Error::Kind::InvalidOperation, std::string("unsupported format character '") + c + "'"));
    }
    JINJA_TRY(r.check_text(out.size()));
  }
  return Value(std::move(out));
}

}  // namespace

BuiltinFilter find_filter(std::string_view name) {
  static const std::map<std::string_view, BuiltinFilter> filters = {
      {"tojson", f_tojson},
      {"trim", f_trim},
      {"length", f_length},
      {"count", f_length},
      {"upper", text_filter<to_upper>},
      {"lower", text_filter<to_lower>},
      {"title", text_filter<jinja_title>},
      {"capitalize", text_filter<capitalize>},
      {"join", f_join},
      {"replace", f_replace},
      {"default", f_default},
      {"d", f_default},
      {"first", f_first},
      {"last", f_last},
      {"items", f_items},
      {"selectattr", f_selectattr},
      {"rejectattr", f_rejectattr},
      {"select", f_select},
      {"reject", f_reject},
      {"map", f_map},
      {"list", f_list},
      {"safe", f_safe},
      {"string", f_string},
      {"int", f_int},
      {"float", f_float},
      {"abs", f_abs},
      {"round", f_round},
      {"unique", f_unique},
      {"reverse", f_reverse},
      {"sort", f_sort},
      {"dictsort", f_dictsort},
      {"indent", f_indent},
      {"wordcount", f_wordcount},
      {"escape", f_escape},
      {"e", f_escape},
      {"sum", f_sum},
      {"min", f_minmax<false>},
      {"max", f_minmax<true>},
      {"format", f_format},
  };
  auto it = filters.find(name);
  return it == filters.end() ? nullptr : it->second;
}

}  // namespace jinja::detail
