// Whitespace control and the errors of parsing, with their line numbers.
#include <gtest/gtest.h>

#include "jinja/environment.h"
#include "test_util.h"

namespace jinja {
namespace {

struct WhitespaceCase {
  const char* source;
  struct {
    bool trim_blocks, lstrip_blocks, keep_trailing_newline;
  } flags;
  const char* expected;
};

// Expected texts are python3-jinja2's for the same source and settings.
const WhitespaceCase kWhitespace[] = {
    {"{% if true %}\nyes\n{% endif %}\n", {false, false, false}, "\nyes\n"},
    {"{% if true %}\nyes\n{% endif %}\n", {true, false, false}, "yes\n"},
    {"  {% if true %}\n  yes\n  {% endif %}\nend", {false, true, false}, "\n  yes\n\nend"},
    {"  {% if true %}\n  yes\n  {% endif %}\nend", {true, true, false}, "  yes\nend"},
    {"  {%+ if true %}x{% endif %}", {false, true, false}, "  x"},
    {"a  {% if true %}x{% endif %}", {false, true, false}, "a  x"},
    {"a\n  {# c #}\nb", {true, true, false}, "a\nb"},
    {"  {{ 'v' }}\n", {true, true, false}, "  v"},
    {"a \n {%- if true -%} \n b \n {%- endif -%} \n c", {false, false, false}, "abc"},
    {"a {{- 'x' -}} b", {false, false, false}, "axb"},
    {"a {#- c -#} b", {false, false, false}, "ab"},
    {"{% if true -%}\n\n  x{% endif %}", {false, false, false}, "x"},
    {"x\n", {false, false, false}, "x"},
    {"x\n", {false, false, true}, "x\n"},
    {"x\n\n", {false, false, false}, "x\n"},
    {"{% raw -%}  a  {%- endraw %}", {false, false, false}, "a"},
    {"{% raw %}\n  {{ x }}\n{% endraw %}\nend", {true, true, false}, "\n  {{ x }}\nend"},
    {"{% for i in [1, 2] %}\n{{ i }}\n{% endfor %}\n", {true, false, false}, "1\n2\n"},
    {"{% for i in [1, 2] %}\n  {{ i }}\n{% endfor %}", {true, true, false}, "  1\n  2\n"},
    {"{% if true +%}\nx{% endif %}", {true, false, false}, "\nx"},
    {"\t{% set x = 1 %}\r\n{{ x }}", {true, true, false}, "1"},
    {"{{ {'a': {'b': 1}} }}", {false, false, false}, "{'a': {'b': 1}}"},
    {"{{ {'a': {'b': 1}}['a'] }}", {false, false, false}, "{'b': 1}"},
};

class Whitespace : public ::testing::TestWithParam<WhitespaceCase> {};

TEST_P(Whitespace, FollowsTheSettings) {
  const auto& c = GetParam();
  Options o;
  o.trim_blocks = c.flags.trim_blocks;
  o.lstrip_blocks = c.flags.lstrip_blocks;
  o.keep_trailing_newline = c.flags.keep_trailing_newline;
  EXPECT_EQ(testing::unwrap(render_string(c.source, Value::dict(), o)), c.expected) << c.source;
}

INSTANTIATE_TEST_SUITE_P(Control, Whitespace, ::testing::ValuesIn(kWhitespace));

struct ErrorCase {
  const char* source;
  Error::Kind kind;
  int line;
  const char* detail_part;  // a part of the detail text
};

const ErrorCase kParseErrors[] = {
    {"{% if x %}\nyes", Error::Kind::Syntax, 1, "expected 'endif'"},
    {"a\n{% for x in y %}\n{{ x }}", Error::Kind::Syntax, 2, "expected 'endfor'"},
    {"{% macro m() %}", Error::Kind::Syntax, 1, "endmacro"},
    {"line1\nline2\n{{ 1 + }}", Error::Kind::Syntax, 3, "expected an expression"},
    {"\n\n\n{{ x", Error::Kind::Syntax, 4, "missing '}}'"},
    {"{% if %}{% endif %}", Error::Kind::Syntax, 1, "expected an expression"},
    {"x\n{% endif %}", Error::Kind::Syntax, 2, "'endif' without a matching"},
    {"{% frobnicate %}", Error::Kind::Syntax, 1, "unknown tag 'frobnicate'"},
    {"{{ 'abc }}", Error::Kind::Syntax, 1, "unterminated string"},
    {"{# never closed", Error::Kind::Syntax, 1, "comment"},
    {"{% raw %}abc", Error::Kind::Syntax, 1, "endraw"},
    {"{{ a b }}", Error::Kind::Syntax, 1, "end of print statement"},
    {"{{ f(a=1, 2) }}", Error::Kind::Syntax, 1, "positional argument after keyword"},
    {"{{ x | }}", Error::Kind::Syntax, 1, "expected a name"},
    {"{{ 1 ? 2 }}", Error::Kind::Syntax, 1, "unexpected character '?'"},
    {"{% set %}", Error::Kind::Syntax, 1, "expected a name"},
    {"{% for x in y recursive %}{% endfor %}", Error::Kind::Syntax, 1, "recursive"},
    {"{{ 99999999999999999999 }}", Error::Kind::Syntax, 1, "out of range"},
    {"{% if a %}\n{% else %}\n{% elif b %}{% endif %}", Error::Kind::Syntax, 3, "'elif'"},
};

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, IsReportedWithItsLine) {
  const auto& c = GetParam();
  Environment env;
  auto r = env.add_template("t.jinja", c.source);
  ASSERT_FALSE(r) << c.source;
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().line, c.line) << r.error().message();
  EXPECT_EQ(r.error().template_name, "t.jinja");
  EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("t.jinja:" + std::to_string(c.line)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Syntax, ParseError, ::testing::ValuesIn(kParseErrors));

const ErrorCase kRenderErrors[] = {
    {"ok\n{{ x|frobnicate }}", Error::Kind::UnknownFilter, 2, "frobnicate"},
    {"{{ x is frobnicated }}", Error::Kind::UnknownTest, 1, "frobnicated"},
    {"a\nb\n{{ missing.attr }}", Error::Kind::UndefinedValue, 3, "'missing' is undefined"},
    {"{{ missing() }}", Error::Kind::UndefinedValue, 1, "'missing' is undefined"},
    {"{{ missing|int }}", Error::Kind::UndefinedValue, 1, "'missing' is undefined"},
    {"{{ -missing }}", Error::Kind::UndefinedValue, 1, "'missing' is undefined"},
    {"{{ {}.a.b }}", Error::Kind::UndefinedValue, 1, "has no attribute 'a'"},
    {"{{ 1 + 'a' }}", Error::Kind::InvalidOperation, 1, "unsupported operand"},
    {"{{ 1 < 'a' }}", Error::Kind::InvalidOperation, 1, "not supported"},
    {"{{ 1 // 0 }}", Error::Kind::InvalidOperation, 1, "by zero"},
    {"{{ 1.5 % 0 }}", Error::Kind::InvalidOperation, 1, "by zero"},
    {"{{ 9223372036854775807 + 1 }}", Error::Kind::InvalidOperation, 1, "overflow"},
    {"{{ 'abc'() }}", Error::Kind::InvalidOperation, 1, "not callable"},
    {"{% for x in 5 %}{% endfor %}", Error::Kind::InvalidOperation, 1, "not iterable"},
    {"{% set a, b = [1] %}", Error::Kind::InvalidOperation, 1, "not enough values"},
    {"{% set x = 1 %}{% set x.y = 2 %}", Error::Kind::InvalidOperation, 1, "non-namespace"},
    {"{{ 'a'.split(1) }}", Error::Kind::BadArguments, 1, "must be str"},
    {"{{ range() }}", Error::Kind::BadArguments, 1, "range"},
    {"{{ range(1, 2, 0) }}", Error::Kind::InvalidOperation, 1, "zero"},
    {"{{ [1]|join(', ', 'x', 'y') }}", Error::Kind::BadArguments, 1, "at most"},
    {"{{ 'x'|default(bogus=1) }}", Error::Kind::BadArguments, 1, "unexpected keyword"},
    {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", Error::Kind::BadArguments, 1, "not more than 1"},
    {"{{ [3, 'a']|sort }}", Error::Kind::InvalidOperation, 1, "not supported"},
    {"{{ [1, 2].pop(5) }}", Error::Kind::InvalidOperation, 1, "out of range"},
    {"{{ {'a': 1}.pop('b') }}", Error::Kind::InvalidOperation, 1, "key not found"},
    {"{{ 'a' in 1 }}", Error::Kind::InvalidOperation, 1, "not iterable"},
    {"{{ 1 in 'abc' }}", Error::Kind::InvalidOperation, 1, "requires string"},
    {"{{ {1: 2} }}", Error::Kind::InvalidOperation, 1, "keys must be strings"},
    {"{{ 'x'[1:2:0] }}", Error::Kind::InvalidOperation, 1, "step cannot be zero"},
    {"{{ none|length }}", Error::Kind::InvalidOperation, 1, "has no len()"},
    {"{{ undefined_thing|tojson }}", Error::Kind::InvalidOperation, 1, "not JSON serializable"},
    {"{{ '{:>3}'.format(1) }}", Error::Kind::InvalidOperation, 1, "not supported"},
};

class RenderError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RenderError, IsReportedWithItsLine) {
  const auto& c = GetParam();
  Environment env;
  testing::unwrap(env.add_template("t", c.source));
  auto r = env.render("t", Value::dict());
  ASSERT_FALSE(r) << c.source << " rendered " << *r;
  EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
  EXPECT_EQ(r.error().line, c.line) << r.error().message();
  EXPECT_EQ(r.error().template_name, "t");
  EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Render, RenderError, ::testing::ValuesIn(kRenderErrors));

TEST(Environment, RenderOfAnUnknownTemplateFails) {
  Environment env;
  auto r = env.render("nope", Value::dict());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::TemplateNotFound);
}

TEST(Environment, ContextMustBeAMap) {
  auto r = render_string("x", Value(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::InvalidOperation);
  EXPECT_EQ(testing::unwrap(render_string("x", Value::none())), "x");
}

TEST(Environment, AddedFilterReplacesBuiltin) {
  Environment env;
  env.add_filter("tojson", [](const Value& v, CallArgs& args) -> Result<Value> {
    return Value("custom:" + v.str() + ":" + std::to_string(args.positional.size()));
  });
  testing::unwrap(env.add_template("t", "{{ 1|tojson }} {{ 'x'|tojson(2) }}"));
  EXPECT_EQ(testing::unwrap(env.render("t", Value::dict())), "custom:1:0 custom:x:1");
}

TEST(Environment, GlobalsAreSeenAndContextShadowsThem) {
  Environment env;
  env.add_global("g", Value("global"));
  env.add_function("twice", [](CallArgs& a) -> Result<Value> { return Value(a.positional.at(0).str() + a.positional.at(0).str()); });
  testing::unwrap(env.add_template("t", "{{ g }} {{ twice('ab') }}"));
  EXPECT_EQ(testing::unwrap(env.render("t", Value::dict())), "global abab");
  EXPECT_EQ(testing::unwrap(env.render("t", Value::dict({{"g", Value("ctx")}}))), "ctx abab");
}

TEST(Environment, NativeFunctionErrorsCarryTheirLine) {
  Environment env;
  env.add_function("boom", [](CallArgs&) -> Result<Value> {
    return tl::unexpected(Error(Error::Kind::InvalidOperation, "went off"));
  });
  testing::unwrap(env.add_template("t", "a\n\n{{ boom() }}"));
  auto r = env.render("t", Value::dict());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "went off");
  EXPECT_EQ(r.error().line, 3);
  EXPECT_EQ(r.error().message(), "invalid operation: went off (in t:3)");
}

}  // namespace
}  // namespace jinja
