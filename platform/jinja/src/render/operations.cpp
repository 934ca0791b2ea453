// Value operations with Python's rules: ordering, membership, iteration,
// attribute and item lookup, and argument binding for the built-ins.
#include <cmath>

#include "render/renderer.h"
#include "value/text.h"

namespace jinja::detail {

const char* type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return "Undefined";
    case Value::Kind::None: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "str";
    case Value::Kind::List: return v.list_data().tuple ? "tuple" : "list";
    case Value::Kind::Dict: return "dict";
    case Value::Kind::Namespace: return "Namespace";
    case Value::Kind::Callable: return "function";
  }
  return "object";
}

Error type_error(std::string detail) { return Error(Error::Kind::InvalidOperation, std::move(detail)); }

Error undefined_error(const Value& v) {
  const std::string& hint = v.is_undefined() ? v.undefined_hint() : std::string();
  return Error(Error::Kind::UndefinedValue, hint.empty() ? "value is undefined" : hint);
}

namespace {

Result<int> compare_at(const Value& a, const Value& b, int depth, uint64_t* budget) {
  if (depth > 512) return tl::unexpected(Error(Error::Kind::LimitExceeded, "values nested too deeply to compare"));
  if (budget) {
    if (*budget == 0) return tl::unexpected(Error(Error::Kind::LimitExceeded, "comparison exceeded the step limit"));
    --*budget;
  }
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      const double x = a.as_float(), y = b.as_float();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    const int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.list_data().tuple == b.list_data().tuple) {
    const auto& x = a.list_data().items;
    const auto& y = b.list_data().items;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (budget) {
        if (equals_within(x[i], y[i], *budget)) continue;
        if (*budget == 0) return tl::unexpected(Error(Error::Kind::LimitExceeded, "comparison exceeded the step limit"));
      } else if (equals(x[i], y[i])) {
        continue;
      }
      return compare_at(x[i], y[i], depth + 1, budget);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return tl::unexpected(type_error(std::string("'<' not supported between instances of '") + type_name(a) +
                                   "' and '" + type_name(b) + "'"));
}

}  // namespace

Result<int> compare_values(const Value& a, const Value& b, uint64_t* budget) { return compare_at(a, b, 0, budget); }

Result<bool> contains(Renderer& r, const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::Undefined: return false;
    case Value::Kind::String:
      JINJA_TRY(r.charge(container.as_string().size() / 64));
      if (!item.is_string())
        return tl::unexpected(type_error(std::string("'in <string>' requires string as left operand, not ") +
                                         type_name(item)));
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Value::Kind::List:
    {
      const auto& items = container.list_data().items;
      for (size_t i = 0; i < items.size(); ++i) {
        if (JINJA_TRY(r.eq(items[i], item))) {
          JINJA_TRY(r.charge(i));
          return true;
        }
      }
      JINJA_TRY(r.charge(items.size()));
      return false;
    }
    case Value::Kind::Dict:
      return item.is_string() && container.dict_data().find(item.as_string()) != nullptr;
    default:
      return tl::unexpected(type_error(std::string("argument of type '") + type_name(container) +
                                       "' is not iterable"));
  }
}

Result<std::vector<Value>> iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return std::vector<Value>{};
    case Value::Kind::List: return v.list_data().items;
    case Value::Kind::Dict: {
      std::vector<Value> keys;
      keys.reserve(v.dict_data().entries.size());
      for (const auto& [k, x] : v.dict_data().entries) keys.emplace_back(k);
      return keys;
    }
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      const auto offs = code_point_offsets(s);
      std::vector<Value> chars;
      chars.reserve(offs.size());
      for (size_t i = 0; i + 1 < offs.size(); ++i) chars.emplace_back(std::string_view(s).substr(offs[i], offs[i + 1] - offs[i]));
      return chars;
    }
    default:
      return tl::unexpected(type_error(std::string("'") + type_name(v) + "' object is not iterable"));
  }
}

Result<Value> get_attr(const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: return tl::unexpected(undefined_error(obj));
    case Value::Kind::Dict:
    case Value::Kind::Namespace:
      if (const Value* v = obj.dict_data().find(name)) return *v;
      break;
    default: break;
  }
  return Value::undefined(std::string("'") + (obj.is_dict() ? "dict object" : type_name(obj)) +
                          "' has no attribute '" + std::string(name) + "'");
}

Result<Value> get_item(const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: return tl::unexpected(undefined_error(obj));
    case Value::Kind::Dict:
    case Value::Kind::Namespace:
      if (key.is_string()) {
        if (const Value* v = obj.dict_data().find(key.as_string())) return *v;
      }
      break;
    case Value::Kind::List:
      if (key.is_number() && !key.is_float()) {
        const auto& items = obj.list_data().items;
        int64_t i = key.as_int();
        const auto n = static_cast<int64_t>(items.size());
        if (i < 0) i += n;
        if (i >= 0 && i < n) return items[static_cast<size_t>(i)];
      }
      break;
    case Value::Kind::String:
      if (key.is_number() && !key.is_float()) {
        const auto offs = code_point_offsets(obj.as_string());
        const auto n = static_cast<int64_t>(offs.size()) - 1;
        int64_t i = key.as_int();
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          const auto k = static_cast<size_t>(i);
          return Value(std::string_view(obj.as_string()).substr(offs[k], offs[k + 1] - offs[k]));
        }
      }
      break;
    default: break;
  }
  if (key.is_string()) return get_attr(obj, key.as_string());
  return Value::undefined(std::string("'") + (obj.is_dict() ? "dict object" : type_name(obj)) +
                          "' has no attribute " + key.repr());
}

Result<Params> Params::bind(const CallArgs& args, std::string_view fn, std::initializer_list<std::string_view> names,
                            size_t required) {
  Params p;
  p.values_.assign(names.size(), nullptr);
  if (args.positional.size() > names.size())
    return tl::unexpected(Error(Error::Kind::BadArguments,
                                std::string(fn) + "() takes at most " + std::to_string(names.size()) +
                                    " argument(s), " + std::to_string(args.positional.size()) + " given"));
  for (size_t i = 0; i < args.positional.size(); ++i) p.values_[i] = &args.positional[i];
  for (const auto& [k, v] : args.keywords) {
    size_t idx = 0;
    for (auto n : names) {
      if (n == k) break;
      ++idx;
    }
    if (idx == names.size())
      return tl::unexpected(Error(Error::Kind::BadArguments,
                                  std::string(fn) + "() got an unexpected keyword argument '" + k + "'"));
    if (p.values_[idx])
      return tl::unexpected(Error(Error::Kind::BadArguments,
                                  std::string(fn) + "() got multiple values for argument '" + k + "'"));
    p.values_[idx] = &v;
  }
  for (size_t i = 0; i < required; ++i)
    if (!p.values_[i])
      return tl::unexpected(Error(Error::Kind::BadArguments,
                                  std::string(fn) + "() missing required argument '" +
                                      std::string(names.begin()[i]) + "'"));
  return p;
}

const Value& Params::get(size_t i) const {
  static const Value undefined;
  return has(i) ? *values_[i] : undefined;
}

}  // namespace jinja::detail
