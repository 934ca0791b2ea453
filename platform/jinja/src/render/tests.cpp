// The built-in tests (`value is name`).
#include <algorithm>
#include <cmath>
#include <map>

#include "render/renderer.h"
#include "value/text.h"

namespace jinja::detail {

namespace {

Result<bool> no_args(const CallArgs& args, std::string_view name) {
  JINJA_TRY(Params::bind(args, name, {}));
  return true;
}

#define SIMPLE_TEST(fn_name, test_name, expr)                                \
  Result<bool> fn_name(Renderer&, const Value& v, CallArgs& args) {          \
    JINJA_TRY(no_args(args, test_name));                                     \
    return (expr);                                                           \
  }

SIMPLE_TEST(t_defined, "defined", !v.is_undefined())
SIMPLE_TEST(t_undefined, "undefined", v.is_undefined())
SIMPLE_TEST(t_none, "none", v.is_none())
SIMPLE_TEST(t_string, "string", v.is_string())
SIMPLE_TEST(t_number, "number", v.is_number())
SIMPLE_TEST(t_integer, "integer", v.is_int())
SIMPLE_TEST(t_float, "float", v.is_float())
SIMPLE_TEST(t_boolean, "boolean", v.is_bool())
SIMPLE_TEST(t_true, "true", v.is_bool() && v.as_bool())
SIMPLE_TEST(t_false, "false", v.is_bool() && !v.as_bool())
SIMPLE_TEST(t_mapping, "mapping", v.is_dict())
SIMPLE_TEST(t_iterable, "iterable", v.is_string() || v.is_list() || v.is_dict() || v.is_undefined())
SIMPLE_TEST(t_sequence, "sequence", v.is_string() || v.is_list() || v.is_dict() || v.is_undefined())
SIMPLE_TEST(t_callable, "callable", v.is_callable())
#undef SIMPLE_TEST

template <bool Upper>
Result<bool> t_case(Renderer& r, const Value& v, CallArgs& args) {
  JINJA_TRY(no_args(args, Upper ? "upper" : "lower"));
  const std::string s = JINJA_TRY(r.text(v));
  const bool has_lower = std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool has_upper = std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return Upper ? (has_upper && !has_lower) : (has_lower && !has_upper);
}

Result<int64_t> mod_of(const Value& v, int64_t m, std::string_view name) {
  if (v.is_undefined()) return tl::unexpected(undefined_error(v));
  if (v.is_float()) {
    const double r = std::fmod(v.as_float(), static_cast<double>(m));
    return r == 0 ? 0 : 1;
  }
  if (!v.is_number())
    return tl::unexpected(type_error("test '" + std::string(name) + "' needs a number, not " + type_name(v)));
  const int64_t r = v.as_int() % m;
  return r;
}

Result<bool> t_even(Renderer&, const Value& v, CallArgs& args) {
  JINJA_TRY(no_args(args, "even"));
  return JINJA_TRY(mod_of(v, 2, "even")) == 0;
}

Result<bool> t_odd(Renderer&, const Value& v, CallArgs& args) {
  JINJA_TRY(no_args(args, "odd"));
  return JINJA_TRY(mod_of(v, 2, "odd")) != 0;
}

Result<bool> t_divisibleby(Renderer&, const Value& v, CallArgs& args) {
  auto p = JINJA_TRY(Params::bind(args, "divisibleby", {"num"}, 1));
  const Value& n = p.get(0);
  if (!n.is_number() || n.is_float())
    return tl::unexpected(type_error("divisibleby needs an integer"));
  if (n.as_int() == 0) return tl::unexpected(Error(Error::Kind::InvalidOperation, "integer division or modulo by zero"));
  if (n.as_int() == -1) return true;
  return JINJA_TRY(mod_of(v, n.as_int(), "divisibleby")) == 0;
}

Result<bool> t_sameas(Renderer&, const Value& v, CallArgs& args) {
  auto p = JINJA_TRY(Params::bind(args, "sameas", {"other"}, 1));
  return v.same_as(p.get(0));
}

Result<bool> t_in(Renderer& r, const Value& v, CallArgs& args) {
  auto p = JINJA_TRY(Params::bind(args, "in", {"seq"}, 1));
  return contains(r, p.get(0), v);
}

template <int Op>
Result<bool> t_compare(Renderer& r, const Value& v, CallArgs& args) {
  auto p = JINJA_TRY(Params::bind(args, "compare", {"other"}, 1));
  const Value& o = p.get(0);
  if (Op == 0) return r.eq(v, o);
  if (Op == 1) return JINJA_TRY(r.eq(v, o)) == false;
  if (v.is_undefined()) return tl::unexpected(undefined_error(v));
  const int c = JINJA_TRY(r.compare(v, o));
  switch (Op) {
    case 2: return c < 0;
    case 3: return c <= 0;
    case 4: return c > 0;
    default: return c >= 0;
  }
}

}  // namespace

BuiltinTest find_test(std::string_view name) {
  static const std::map<std::string_view, BuiltinTest> tests = {
      {"defined", t_defined},     {"undefined", t_undefined}, {"none", t_none},
      {"string", t_string},       {"number", t_number},       {"integer", t_integer},
      {"float", t_float},         {"boolean", t_boolean},     {"true", t_true},
      {"false", t_false},         {"mapping", t_mapping},     {"iterable", t_iterable},
      {"sequence", t_sequence},   {"callable", t_callable},   {"lower", t_case<false>},
      {"upper", t_case<true>},         {"even", t_even},           {"odd", t_odd},
      {"divisibleby", t_divisibleby}, {"sameas", t_sameas},   {"in", t_in},
      {"equalto", t_compare<0>},  {"eq", t_compare<0>},       {"==", t_compare<0>},
      {"ne", t_compare<1>},       {"!=", t_compare<1>},       {"lt", t_compare<2>},
      {"lessthan", t_compare<2>}, {"<", t_compare<2>},        {"le", t_compare<3>},
      {"<=", t_compare<3>},       {"gt", t_compare<4>},       {"greaterthan", t_compare<4>},
      {">", t_compare<4>},        {"ge", t_compare<5>},       {">=", t_compare<5>},
  };
  auto it = tests.find(name);
  return it == tests.end() ? nullptr : it->second;
}

}  // namespace jinja::detail
