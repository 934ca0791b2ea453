// The Python methods of texts, lists and maps that chat templates call, the
// slicing operator, and the global functions range, namespace and dict.
#include <algorithm>
#include <array>
#include <optional>

#include "render/renderer.h"
#include "value/text.h"

namespace jinja::detail {

namespace {

constexpr std::string_view kStringMethods[] = {
    "startswith", "endswith", "split", "rsplit", "strip", "lstrip", "rstrip", "upper", "lower",
    "title", "capitalize", "replace", "find", "rfind", "index", "count", "format", "join",
    "isdigit", "isalpha", "isalnum", "isspace", "isupper", "islower", "splitlines",
    "removeprefix", "removesuffix", "__slice__"};
constexpr std::string_view kListMethods[] = {"append", "pop", "insert", "extend", "index", "count",
                                             "remove", "reverse", "copy", "clear", "__slice__"};
constexpr std::string_view kDictMethods[] = {"get", "items", "keys", "values", "pop", "update",
                                             "copy", "setdefault", "clear"};

template <size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

Error bad_arg(std::string_view fn, std::string_view what) {
  return Error(Error::Kind::BadArguments, std::string(fn) + "() " + std::string(what));
}

Result<std::string_view> text_arg(const Params& p, size_t i, std::string_view fn) {
  const Value& v = p.get(i);
  if (!v.is_string()) return tl::unexpected(bad_arg(fn, std::string("argument must be str, not ") + type_name(v)));
  return std::string_view(v.as_string());
}

Result<int64_t> int_arg(const Params& p, size_t i, std::string_view fn, int64_t fallback) {
  const Value& v = p.get(i);
  if (!p.has(i) || v.is_none()) return fallback;
  if (!v.is_number() || v.is_float())
    return tl::unexpected(bad_arg(fn, std::string("argument must be int, not ") + type_name(v)));
  return v.as_int();
}

// Python's slice index normalisation for a sequence of length n.
Result<std::vector<size_t>> slice_indices(const Value& start, const Value& stop, const Value& step, size_t n) {
  auto as_opt = [](const Value& v) -> Result<std::optional<int64_t>> {
    if (v.is_none() || v.is_undefined()) return std::optional<int64_t>();
    if (!v.is_number() || v.is_float())
      return tl::unexpected(type_error("slice indices must be integers or None"));
    return std::optional<int64_t>(v.as_int());
  };
  const auto s0 = JINJA_TRY(as_opt(start));
  const auto s1 = JINJA_TRY(as_opt(stop));
  const auto st = JINJA_TRY(as_opt(step));
  const int64_t len = static_cast<int64_t>(n);
  const int64_t k = st.value_or(1);
  if (k == 0) return tl::unexpected(Error(Error::Kind::InvalidOperation, "slice step cannot be zero"));
  auto clamp = [&](std::optional<int64_t> v, int64_t dflt, int64_t lo, int64_t hi) {
    if (!v) return dflt;
    int64_t x = *v;
    if (x < 0) x += len;
    return std::clamp(x, lo, hi);
  };
  std::vector<size_t> out;
  // Steps are compared with the distance left so that a huge step cannot overflow.
  if (k > 0) {
    const int64_t b = clamp(s0, 0, 0, len), e = clamp(s1, len, 0, len);
    for (int64_t i = b; i < e; i = (k >= e - i) ? e : i + k) out.push_back(static_cast<size_t>(i));
  } else {
    const int64_t b = clamp(s0, len - 1, -1, len - 1), e = clamp(s1, -1, -1, len - 1);
    for (int64_t i = b; i > e; i = (k <= e - i) ? e : i + k) out.push_back(static_cast<size_t>(i));
  }
  return out;
}

Result<Value> slice(const Value& self, CallArgs& args) {
  const auto& a = args.positional;
  if (self.is_list()) {
    const auto& items = self.list_data().items;
    const auto idx = JINJA_TRY(slice_indices(a[0], a[1], a[2], items.size()));
    std::vector<Value> out;
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(items[i]);
    return self.list_data().tuple ? Value::tuple(std::move(out)) : Value::list(std::move(out));
  }
  if (self.is_string()) {
    const std::string& s = self.as_string();
    const auto offs = code_point_offsets(s);
    const auto idx = JINJA_TRY(slice_indices(a[0], a[1], a[2], offs.size() - 1));
    std::string out;
    for (size_t i : idx) out.append(s, offs[i], offs[i + 1] - offs[i]);
    return Value(std::move(out));
  }
  if (self.is_undefined()) return tl::unexpected(undefined_error(self));
  return tl::unexpected(type_error(std::string("'") + type_name(self) + "' object is not subscriptable"));
}

Result<Value> split_method(Renderer& r, const std::string& s, CallArgs& args, bool from_right) {
  const char* fn = from_right ? "rsplit" : "split";
  auto p = JINJA_TRY(Params::bind(args, fn, {"sep", "maxsplit"}));
  const int64_t max = JINJA_TRY(int_arg(p, 1, fn, -1));
  std::vector<Value> parts;
  if (!p.has(0) || p.get(0).is_none()) {
    if (from_right && max >= 0) {
      // Words are taken from the right; the head keeps its leading spaces.
      std::vector<std::string> rev;
      size_t end = s.size();
      while (true) {
        while (end > 0 && is_space(s[end - 1])) --end;
        if (end == 0) break;
        if (static_cast<int64_t>(rev.size()) >= max) {
          rev.push_back(s.substr(0, end));
          break;
        }
        size_t b = end;
        while (b > 0 && !is_space(s[b - 1])) --b;
        rev.push_back(s.substr(b, end - b));
        end = b;
      }
      for (auto it = rev.rbegin(); it != rev.rend(); ++it) parts.emplace_back(std::move(*it));
      return Value::list(std::move(parts));
    }
    for (auto& x : split_whitespace(s, max)) parts.emplace_back(std::move(x));
    JINJA_TRY(r.check_items(parts.size()));
    return Value::list(std::move(parts));
  }
  const std::string_view sep = JINJA_TRY(text_arg(p, 0, fn));
  if (sep.empty()) return tl::unexpected(Error(Error::Kind::InvalidOperation, "empty separator"));
  const std::string_view sv(s);
  std::vector<std::string_view> pieces;
  if (!from_right) {
    size_t pos = 0;
    while (max < 0 || static_cast<int64_t>(pieces.size()) < max) {
      const size_t at = sv.find(sep, pos);
      if (at == std::string_view::npos) break;
      pieces.push_back(sv.substr(pos, at - pos));
      pos = at + sep.size();
    }
    pieces.push_back(sv.substr(pos));
  } else {
    size_t end = sv.size();
    std::vector<std::string_view> rev;
    while (max < 0 || static_cast<int64_t>(rev.size()) < max) {
      if (end < sep.size()) break;
      const size_t at = sv.rfind(sep, end - sep.size());
      if (at == std::string_view::npos) break;
      rev.push_back(sv.substr(at + sep.size(), end - at - sep.size()));
      end = at;
    }
    pieces.push_back(sv.substr(0, end));
    pieces.insert(pieces.end(), rev.rbegin(), rev.rend());
  }
  JINJA_TRY(r.check_items(pieces.size()));
  for (auto x : pieces) parts.emplace_back(x);
  return Value::list(std::move(parts));
}

Result<Value> format_method(Renderer& r, const std::string& fmt, CallArgs& args) {
  std::string out;
  size_t auto_index = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') ++i;
      out += '}';
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    const size_t close = fmt.find('}', i);
    if (close == std::string::npos)
      return tl::unexpected(Error(Error::Kind::InvalidOperation, "single '{' encountered in format string"));
    const std::string field = fmt.substr(i + 1, close - i - 1);
    if (field.find_first_of(":!") != std::string::npos)
      return tl::unexpected(Error(Error::Kind::InvalidOperation, "format specifications are not supported"));
    const Value* v = nullptr;
    if (field.empty()) {
      if (auto_index < args.positional.size()) v = &args.positional[auto_index];
      ++auto_index;
    } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      const size_t k = field.size() > 9 ? args.positional.size() : std::stoul(field);
      if (k < args.positional.size()) v = &args.positional[k];
    } else {
      v = args.keyword(field);
    }
    if (!v) return tl::unexpected(Error(Error::Kind::BadArguments, "format() has no value for field '" + field + "'"));
    out += v->str();
    JINJA_TRY(r.check_text(out.size()));
    i = close;
  }
  return Value(std::move(out));
}

Result<Value> string_method(Renderer& r, const Value& self, std::string_view name, CallArgs& args) {
  const std::string& s = self.as_string();
  const std::string fn(name);
  if (name == "startswith" || name == "endswith") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"prefix"}, 1));
    std::vector<Value> options;
    if (p.get(0).is_list()) options = p.get(0).list_data().items;
    else options.push_back(p.get(0));
    for (const auto& o : options) {
      if (!o.is_string()) return tl::unexpected(bad_arg(fn, "argument must be str or a tuple of str"));
      if (name == "startswith" ? s.starts_with(o.as_string()) : s.ends_with(o.as_string())) return Value(true);
    }
    return Value(false);
  }
  if (name == "split" || name == "rsplit") return split_method(r, s, args, name == "rsplit");
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"chars"}));
    std::string_view chars;
    if (p.has(0) && !p.get(0).is_none()) chars = JINJA_TRY(text_arg(p, 0, fn));
    const bool all_space = !p.has(0) || p.get(0).is_none();
    std::string_view out = s;
    if (all_space) out = strip(s, {}, name != "rstrip", name != "lstrip");
    else if (!chars.empty()) out = strip(s, chars, name != "rstrip", name != "lstrip");
    return Value(out);
  }
  if (name == "upper" || name == "lower" || name == "title" || name == "capitalize" || name == "isdigit" ||
      name == "isalpha" || name == "isalnum" || name == "isspace" || name == "isupper" || name == "islower" ||
      name == "splitlines") {
    JINJA_TRY(Params::bind(args, fn, {}));
    if (name == "upper") return Value(to_upper(s));
    if (name == "lower") return Value(to_lower(s));
    if (name == "title") return Value(title_case(s));
    if (name == "capitalize") return Value(capitalize(s));
    if (name == "splitlines") {
      std::vector<Value> lines;
      size_t pos = 0;
      while (pos < s.size()) {
        size_t e = s.find_first_of("\r\n", pos);
        if (e == std::string::npos) {
          lines.emplace_back(s.substr(pos));
          break;
        }
        lines.emplace_back(s.substr(pos, e - pos));
        pos = e + ((s[e] == '\r' && e + 1 < s.size() && s[e + 1] == '\n') ? 2 : 1);
      }
      return Value::list(std::move(lines));
    }
    if (s.empty()) return Value(false);
    auto all = [&](auto pred) { return std::all_of(s.begin(), s.end(), pred); };
    auto any = [&](auto pred) { return std::any_of(s.begin(), s.end(), pred); };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name == "isdigit") return Value(all(digit));
    if (name == "isalpha") return Value(all([&](char c) { return lower(c) || upper(c); }));
    if (name == "isalnum") return Value(all([&](char c) { return lower(c) || upper(c) || digit(c); }));
    if (name == "isspace") return Value(all(is_space));
    if (name == "isupper") return Value(any(upper) && !any(lower));
    return Value(any(lower) && !any(upper));
  }
  if (name == "replace") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"old", "new", "count"}, 2));
    const auto from = JINJA_TRY(text_arg(p, 0, fn));
    const auto to = JINJA_TRY(text_arg(p, 1, fn));
    const int64_t count = JINJA_TRY(int_arg(p, 2, fn, -1));
    std::string out = replace_text(s, from, to, count);
    JINJA_TRY(r.check_text(out.size()));
    return Value(std::move(out));
  }
  if (name == "find" || name == "rfind" || name == "index" || name == "count") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"sub"}, 1));
    const auto sub = JINJA_TRY(text_arg(p, 0, fn));
    if (name == "count") {
      if (sub.empty()) return Value(static_cast<int64_t>(code_point_count(s) + 1));
      int64_t n = 0;
      for (size_t pos = s.find(sub); pos != std::string::npos; pos = s.find(sub, pos + sub.size())) ++n;
      return Value(n);
    }
    const size_t at = name == "rfind" ? s.rfind(sub) : s.find(sub);
    if (at == std::string::npos) {
      if (name == "index") return tl::unexpected(Error(Error::Kind::InvalidOperation, "substring not found"));
      return Value(int64_t{-1});
    }
    return Value(static_cast<int64_t>(code_point_count(std::string_view(s).substr(0, at))));
  }
  if (name == "removeprefix" || name == "removesuffix") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"affix"}, 1));
    const auto a = JINJA_TRY(text_arg(p, 0, fn));
    std::string_view out = s;
    if (name == "removeprefix" && out.starts_with(a)) out.remove_prefix(a.size());
    if (name == "removesuffix" && out.ends_with(a)) out.remove_suffix(a.size());
    return Value(out);
  }
  if (name == "format") return format_method(r, s, args);
  if (name == "join") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"iterable"}, 1));
    const auto items = JINJA_TRY(r.items(p.get(0)));
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_string())
        return tl::unexpected(type_error("sequence item " + std::to_string(i) + ": expected str instance, " +
                                         type_name(items[i]) + " found"));
      if (i) out += s;
      out += items[i].as_string();
      JINJA_TRY(r.check_text(out.size()));
    }
    return Value(std::move(out));
  }
  return tl::unexpected(type_error("'str' object has no attribute '" + fn + "'"));
}

Result<Value> list_method(Renderer& r, const Value& self, std::string_view name, CallArgs& args) {
  auto& items = self.list_data().items;
  const std::string fn(name);
  const bool tuple = self.list_data().tuple;
  if (tuple && name != "index" && name != "count" && name != "__slice__")
    return tl::unexpected(type_error("'tuple' object has no attribute '" + fn + "'"));
  if (name == "append") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"object"}, 1));
    JINJA_TRY(r.check_items(items.size() + 1));
    JINJA_TRY(r.check_insert(self, p.get(0)));
    items.push_back(p.get(0));
    return Value::none();
  }
  if (name == "insert") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"index", "object"}, 2));
    int64_t i = JINJA_TRY(int_arg(p, 0, fn, 0));
    const auto n = static_cast<int64_t>(items.size());
    if (i < 0) i = std::max<int64_t>(0, i + n);
    i = std::min(i, n);
    JINJA_TRY(r.check_items(items.size() + 1));
    JINJA_TRY(r.check_insert(self, p.get(1)));
    items.insert(items.begin() + i, p.get(1));
    return Value::none();
  }
  if (name == "extend") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"iterable"}, 1));
    auto more = JINJA_TRY(r.items(p.get(0)));
    JINJA_TRY(r.check_items(items.size() + more.size()));
    for (const auto& x : more) JINJA_TRY(r.check_insert(self, x));
    items.insert(items.end(), more.begin(), more.end());
    return Value::none();
  }
  if (name == "pop") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"index"}));
    int64_t i = JINJA_TRY(int_arg(p, 0, fn, -1));
    const auto n = static_cast<int64_t>(items.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) return tl::unexpected(Error(Error::Kind::InvalidOperation, "pop index out of range"));
    Value v = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return v;
  }
  if (name == "index" || name == "count" || name == "remove") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"value"}, 1));
    int64_t count = 0;
    JINJA_TRY(r.charge(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      if (!JINJA_TRY(r.eq(items[i], p.get(0)))) continue;
      if (name == "index") return Value(static_cast<int64_t>(i));
      if (name == "remove") {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        return Value::none();
      }
      ++count;
    }
    if (name == "count") return Value(count);
    return tl::unexpected(Error(Error::Kind::InvalidOperation, "value is not in list"));
  }
  if (name == "reverse" || name == "clear" || name == "copy") {
    JINJA_TRY(Params::bind(args, fn, {}));
    if (name == "copy") return Value::list(items);
    if (name == "reverse") std::reverse(items.begin(), items.end());
    else items.clear();
    return Value::none();
  }
  return tl::unexpected(type_error("'list' object has no attribute '" + fn + "'"));
}

Result<Value> dict_method(Renderer& r, const Value& self, std::string_view name, CallArgs& args) {
  DictData& d = self.dict_data();
  const std::string fn(name);
  if (name == "get") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"key", "default"}, 1));
    if (p.get(0).is_string())
      if (const Value* v = d.find(p.get(0).as_string())) return *v;
    return p.has(1) ? p.get(1) : Value::none();
  }
  if (name == "items" || name == "keys" || name == "values") {
    JINJA_TRY(Params::bind(args, fn, {}));
    std::vector<Value> out;
    out.reserve(d.entries.size());
    for (const auto& [k, v] : d.entries) {
      if (name == "items") out.push_back(Value::tuple({Value(k), v}));
      else if (name == "keys") out.emplace_back(k);
      else out.push_back(v);
    }
    return Value::list(std::move(out));
  }
  if (name == "pop") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"key", "default"}, 1));
    if (p.get(0).is_string()) {
      if (const Value* v = d.find(p.get(0).as_string())) {
        Value out = *v;
        d.erase(p.get(0).as_string());
        return out;
      }
    }
    if (p.has(1)) return p.get(1);
    return tl::unexpected(Error(Error::Kind::InvalidOperation, "key not found: " + p.get(0).repr()));
  }
  if (name == "setdefault") {
    auto p = JINJA_TRY(Params::bind(args, fn, {"key", "default"}, 1));
    if (!p.get(0).is_string()) return tl::unexpected(type_error("map keys must be strings"));
    if (const Value* v = d.find(p.get(0).as_string())) return *v;
    const Value dflt = p.has(1) ? p.get(1) : Value::none();
    JINJA_TRY(r.check_items(d.entries.size() + 1));
    JINJA_TRY(r.charge(d.entries.size() / 4));
    JINJA_TRY(r.check_insert(self, dflt));
    d.set(p.get(0).as_string(), dflt);
    return dflt;
  }
  if (name == "update") {
    if (args.positional.size() > 1) return tl::unexpected(bad_arg(fn, "expected at most 1 argument"));
    std::vector<std::pair<std::string, Value>> add;
    if (!args.positional.empty()) {
      const Value& other = args.positional[0];
      if (other.is_dict()) {
        add = other.dict_data().entries;
      } else {
        for (const auto& pair : JINJA_TRY(r.items(other))) {
          auto kv = JINJA_TRY(r.items(pair));
          if (kv.size() != 2 || !kv[0].is_string()) return tl::unexpected(bad_arg(fn, "needs (key, value) pairs"));
          add.emplace_back(kv[0].as_string(), kv[1]);
        }
      }
    }
    for (const auto& kw : args.keywords) add.push_back(kw);
    for (const auto& [k, v] : add) JINJA_TRY(r.check_insert(self, v));
    JINJA_TRY(r.check_items(d.entries.size() + add.size()));
    JINJA_TRY(r.charge((d.entries.size() + add.size()) * add.size() / 4));  // each insertion looks up the key
    for (auto& [k, v] : add) d.set(k, v);
    return Value::none();
  }
  if (name == "copy" || name == "clear") {
    JINJA_TRY(Params::bind(args, fn, {}));
    if (name == "copy") return Value::dict(d.entries);
    d.entries.clear();
    return Value::none();
  }
  return tl::unexpected(type_error("'dict' object has no attribute '" + fn + "'"));
}

Result<Value> range_fn(Renderer& r, CallArgs& args) {
  if (!args.keywords.empty()) return tl::unexpected(bad_arg("range", "takes no keyword arguments"));
  const auto& a = args.positional;
  if (a.empty() || a.size() > 3) return tl::unexpected(bad_arg("range", "expected 1 to 3 arguments"));
  for (const auto& v : a)
    if (!v.is_number() || v.is_float())
      return tl::unexpected(type_error(std::string("'") + type_name(v) + "' object cannot be interpreted as an integer"));
  int64_t start = 0, stop = 0, step = 1;
  if (a.size() == 1) stop = a[0].as_int();
  else {
    start = a[0].as_int();
    stop = a[1].as_int();
    if (a.size() == 3) step = a[2].as_int();
  }
  if (step == 0) return tl::unexpected(Error(Error::Kind::InvalidOperation, "range() arg 3 must not be zero"));
  // Count in unsigned arithmetic so that extreme bounds cannot overflow.
  uint64_t count = 0;
  if (step > 0 && start < stop)
    count = (static_cast<uint64_t>(stop) - static_cast<uint64_t>(start) - 1) / static_cast<uint64_t>(step) + 1;
  else if (step < 0 && start > stop)
    count = (static_cast<uint64_t>(start) - static_cast<uint64_t>(stop) - 1) / (0 - static_cast<uint64_t>(step)) + 1;
  if (count > r.options().max_items) return tl::unexpected(r.check_items(r.options().max_items + 1).error());
  std::vector<Value> out;
  out.reserve(count);
  int64_t v = start;
  for (uint64_t i = 0; i < count; ++i) {
    out.emplace_back(v);
    v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(step));
  }
  return Value::list(std::move(out));
}

Result<Value> namespace_or_dict(Renderer& r, CallArgs& args, bool ns) {
  const char* fn = ns ? "namespace" : "dict";
  Value out = ns ? Value::make_namespace() : Value::dict();
  if (args.positional.size() > 1) return tl::unexpected(bad_arg(fn, "expected at most 1 argument"));
  CallArgs update;
  update.positional = args.positional;
  update.keywords = args.keywords;
  // Both start empty, so filling them is the map's update.
  Value staging = Value::dict();
  JINJA_TRY(dict_method(r, staging, "update", update));
  out.dict_data().entries = std::move(staging.dict_data().entries);
  return out;
}

}  // namespace

bool has_method(const Value& self, std::string_view name) {
  switch (self.kind()) {
    case Value::Kind::String: return in_list(kStringMethods, name);
    case Value::Kind::List: return in_list(kListMethods, name);
    case Value::Kind::Dict: return in_list(kDictMethods, name);
    default: return false;
  }
}

Result<Value> call_method(Renderer& r, const Value& self, std::string_view name, CallArgs& args) {
  if (name == "__slice__") return slice(self, args);
  switch (self.kind()) {
    case Value::Kind::String: return string_method(r, self, name, args);
    case Value::Kind::List: return list_method(r, self, name, args);
    case Value::Kind::Dict: return dict_method(r, self, name, args);
    default:
      return tl::unexpected(type_error(std::string("'") + type_name(self) + "' object has no attribute '" +
                                       std::string(name) + "'"));
  }
}

bool is_global_builtin(std::string_view name) { return name == "range" || name == "namespace" || name == "dict"; }

Result<Value> call_global_builtin(Renderer& r, std::string_view name, CallArgs& args, bool& found) {
  found = true;
  if (name == "range") return range_fn(r, args);
  if (name == "namespace") return namespace_or_dict(r, args, true);
  if (name == "dict") return namespace_or_dict(r, args, false);
  found = false;
  return tl::unexpected(Error(Error::Kind::InvalidOperation, "no function named '" + std::string(name) + "'"));
}

}  // namespace jinja::detail
