// Table-driven checks of each family of the language, rendered with the
// default settings over one small context. The expected texts are what
// python3-jinja2 renders for the same template and context.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jinja/environment.h"
#include "jinja/json.h"
#include "test_util.h"

namespace jinja {
namespace {

struct Case {
  const char* source;
  const char* expected;
};

Value context() {
  return from_json(nlohmann::ordered_json::parse(R"({
    "name": "World", "items": [1, 2, 3], "user": {"name": "Ann", "tags": ["a", "b"]}, "empty": [], "n": null,
    "msgs": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"},
             {"role": "user", "content": "bye"}]})"));
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, MatchesJinja) {
  const Case& c = GetParam();
  EXPECT_EQ(testing::unwrap(render_string(c.source, context())), c.expected) << c.source;
}

const Case kStatements[] = {
    {"{% if 1 %}a{% elif 2 %}b{% else %}c{% endif %}", "a"},
    {"{% if 0 %}a{% elif 2 %}b{% else %}c{% endif %}", "b"},
    {"{% if 0 %}a{% elif '' %}b{% else %}c{% endif %}", "c"},
    {"{% for i in items %}{{ loop.index0 }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}|{% endfor %}", "02TrueFalse|11FalseFalse|20FalseTrue|"},
    {"{% for i in items %}{{ loop.previtem is defined }}{{ loop.nextitem }}{% endfor %}", "False2True3True"},
    {"{% for i in empty %}x{% else %}none{% endfor %}", "none"},
    {"{% for i in items if i is odd %}{{ i }}{{ loop.length }}{% endfor %}", "1232"},
    {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}", "37"},
    {"{% for k in user %}{{ k }},{% endfor %}", "name,tags,"},
    {"{% for c in 'héé' %}[{{ c }}]{% endfor %}", "[h][é][é]"},
    {"{% for m in msgs %}{% for c in m.content %}{{ loop.index }}{% endfor %}{{ loop.index }};{% endfor %}", "121;122;1233;"},
    {"{% set x = 1 %}{% for i in items %}{% set x = i %}{% endfor %}{{ x }}", "1"},
    {"{% set ns = namespace(x=1) %}{% for i in items %}{% set ns.x = ns.x * 2 %}{% endfor %}{{ ns.x }}", "8"},
    {"{% set ns = namespace() %}{% set ns.a = 'v' %}{{ ns.a }}", "v"},
    {"{% set t %}a{{ 1 + 1 }}b{% endset %}{{ t }}{{ t|length }}", "a2b3"},
    {"{% set t | upper %}abc{% endset %}{{ t }}", "ABC"},
    {"{% macro m(a, b=2) %}{{ a }}-{{ b }}{% endmacro %}{{ m(1) }} {{ m(1, 3) }} {{ m(b=5, a=4) }}", "1-2 1-3 4-5"},
    {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}", "[]"},
    {"{% macro outer() %}<{{ caller() }}>{% endmacro %}{% call outer() %}body{% endcall %}", "<body>"},
    {"{% macro rec(n) %}{% if n > 0 %}{{ n }}{{ rec(n - 1) }}{% endif %}{% endmacro %}{{ rec(3) }}", "321"},
    {"{% raw %}{{ x }}{% endraw %}", "{{ x }}"},
    {"a{# comment #}b", "ab"},
    {"{% filter lower %}ABC{{ 'D' }}{% endfilter %}", "abcd"},
};
INSTANTIATE_TEST_SUITE_P(Statements, Render, ::testing::ValuesIn(kStatements));

const Case kExpressions[] = {
    {"{{ 'a\\'b' }}{{ \"c\\\"d\" }}{{ 'x\\ny' }}{{ '\\u00e9\\x41' }}", "a'bc\"dx\nyéA"},
    {"{{ 42 }} {{ -7 }} {{ 1_000 }} {{ 3.5 }} {{ 1e3 }} {{ 2.5e-3 }}", "42 -7 1000 3.5 1000.0 0.0025"},
    {"{{ true }} {{ True }} {{ false }} {{ False }} {{ none }} {{ None }}", "True True False False None None"},
    {"{{ [1, 'a', [2]] }} {{ {'k': 'v', 'n': 1} }} {{ (1, 'x') }} {{ () }}", "[1, 'a', [2]] {'k': 'v', 'n': 1} (1, 'x') ()"},
    {"{{ user.name }} {{ user['name'] }} {{ user.tags[1] }} {{ items[-1] }} {{ items.1 }}", "Ann Ann b 3 2"},
    {"{{ items[1:] }} {{ items[:-1] }} {{ items[::-1] }} {{ name[1:3] }} {{ name[-2:] }} {{ items[10:] }}", "[2, 3] [1, 2] [3, 2, 1] or ld []"},
    {"{{ 1 == 1 }} {{ 1 != 2 }} {{ 2 > 1 }} {{ 2 >= 2 }} {{ 1 < 1 }} {{ 1 <= 0 }} {{ 'b' > 'a' }}", "True True True True False False True"},
    {"{{ 2 in items }} {{ 5 not in items }} {{ 'or' in name }} {{ 'name' in user }}", "True True True True"},
    {"{{ not true }} {{ not 0 }} {{ 1 and 2 }} {{ 0 and 2 }} {{ 0 or '' }} {{ none or 'x' }}", "False True 2 0  x"},
    {"{{ 'a' if name else 'b' }} {{ 'a' if empty else 'b' }} [{{ 'a' if empty }}]", "a b []"},
    {"{{ name ~ '!' ~ 3 }} {{ 1 ~ 2 }}", "World!3 12"},
    {"{{ 7 + 3 }} {{ 7 - 10 }} {{ 6 * 7 }} {{ 7 / 2 }} {{ 8 / 2 }} {{ 7 // 2 }} {{ 7 % 4 }} {{ 2 ** 8 }} {{ 2 ** -1 }}", "10 -3 42 3.5 4.0 3 3 256 0.5"},
    {"{{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }}", "-4 2 -2 3.0 0.5"},
    {"{{ 1 + 2.0 }} {{ true + 1 }} {{ 0.1 * 3 }} {{ 1 / 3 }} {{ 10 ** 2 / 1 }} {{ 123456789.0 * 1000000000 }}", "3.0 2 0.30000000000000004 0.3333333333333333 100.0 1.23456789e+17"},
    {"{{ (1 + 2) * 3 }} {{ 1 + 2 * 3 }} {{ 2 * 3 ** 2 }} {{ -2 ** 2 }}", "9 7 18 4"},
    {"{{ [1] * 3 }} {{ 'ab' * 2 }} {{ [1, 2] + [3] }} {{ 'a' + 'b' }}", "[1, 1, 1] abab [1, 2, 3] ab"},
    {"{{ undefined_var }}|{{ undefined_var is defined }}|{{ user.missing }}|{{ user.missing is undefined }}|{{ items[9] is defined }}", "|False||True|False"},
    {"{{ n is none }} {{ n }} {{ n.attr is defined }}", "True None False"},
};
INSTANTIATE_TEST_SUITE_P(Expressions, Render, ::testing::ValuesIn(kExpressions));

const Case kFilters[] = {
    {"{{ {'b': 1, 'a': [1, 'x']}|tojson }}|{{ [1, {'z': none}]|tojson(indent=2) }}|{{ 'é<'|tojson }}", "{\"a\": [1, \"x\"], \"b\": 1}|[\n  1,\n  {\n    \"z\": null\n  }\n]|\"\\u00e9\\u003c\""},
    {"{{ '  x  '|trim }}|{{ items|length }}|{{ name|count }}|{{ user|length }}|{{ 'héé'|length }}", "x|3|5|2|3"},
    {"{{ name|upper }} {{ name|lower }} {{ 'a big-deal (yes)'|title }} {{ 'bIG'|capitalize }}", "WORLD world A Big-Deal (Yes) Big"},
    {"{{ items|join(',') }} {{ user.tags|join }} {{ msgs|join('/', attribute='role') }}", "1,2,3 ab user/assistant/user"},
    {"{{ 'aaa'|replace('a', 'b') }} {{ 'aaa'|replace('a', 'b', 2) }} {{ 'abc'|replace('', '-') }}", "bbb bba -a-b-c-"},
    {"{{ missing|default('d') }} {{ missing|d('d') }} {{ ''|default('d') }} {{ ''|default('d', true) }} {{ 0|default('z', boolean=true) }}", "d d  d z"},
    {"{{ items|first }} {{ items|last }} {{ name|first }} {{ empty|first is defined }}", "1 3 W False"},
    {"{{ user|items|list }} {{ user|dictsort }} {{ {'B': 1, 'a': 2}|dictsort(true) }}", "[('name', 'Ann'), ('tags', ['a', 'b'])] [('name', 'Ann'), ('tags', ['a', 'b'])] [('B', 1), ('a', 2)]"},
    {"{{ msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(',') }} {{ msgs|rejectattr('role', 'eq', 'user')|list|length }}", "hi,bye 1"},
    {"{{ [0, 1, '', 'a', none]|select|list }} {{ [1, 2, 3, 4]|reject('odd')|list }} {{ [1, 2, 3]|select('gt', 1)|list }}", "[1, 'a'] [2, 4] [2, 3]"},
    {"{{ ['a', 'b']|map('upper')|list }} {{ msgs|map(attribute='missing', default='-')|list }} {{ [1.26, 2.5]|map('round', 1)|list }}", "['A', 'B'] ['-', '-', '-'] [1.3, 2.5]"},
    {"{{ name|list }} {{ user|list }} {{ name|safe }} {{ 12|string }} {{ none|string }}", "['W', 'o', 'r', 'l', 'd'] ['name', 'tags'] World 12 None"},
    {"{{ '12'|int }} {{ ' 7 '|int }} {{ '3.9'|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ 3.9|int }} {{ '0x1f'|int(0, 16) }} {{ 'ff'|int(base=16) }} {{ true|int }}", "12 7 3 0 -1 3 31 255 1"},
    {"{{ '1.5'|float }} {{ 2|float }} {{ 'no'|float }} {{ 'no'|float(1.0) }}", "1.5 2.0 0.0 1.0"},
    {"{{ -3|abs }} {{ (-3.5)|abs }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.567|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 5|round }} {{ 2.675|round(2) }} {{ 0.125|round(2) }}", "3 3.5 2.0 4.0 2.57 3.0 2.0 5 2.67 0.12"},
    {"{{ [3, 1, 3, 'a', 'A']|unique|list }} {{ ['a', 'A']|unique(case_sensitive=true)|list }} {{ msgs|unique(attribute='role')|map(attribute='content')|list }}", "[3, 1, 'a'] ['a', 'A'] ['hi', 'yo']"},
    {"{{ items|reverse|list }} {{ name|reverse }}", "[3, 2, 1] dlroW"},
    {"{{ [3, 1, 2]|sort }} {{ ['b', 'A', 'c']|sort }} {{ ['b', 'A', 'c']|sort(case_sensitive=true) }} {{ msgs|sort(attribute='content')|map(attribute='content')|list }} {{ [1, 2]|sort(reverse=true) }}", "[1, 2, 3] ['A', 'b', 'c'] ['A', 'b', 'c'] ['bye', 'hi', 'yo'] [2, 1]"},
    {"{{ 'a\\nb\\n\\nc'|indent }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent(1, blank=true) }}|{{ 'x'|indent('> ', first=true) }}", "a\n    b\n\n    c|  a\n  b|a\n \n b|> x"},
    {"{{ 'hello big_world, again'|wordcount }} {{ '<a&b>\"\\''|escape }} {{ 1|e }}", "3 &lt;a&amp;b&gt;&#34;&#39; 1"},
    {"{{ [1, 2, 3]|sum }} {{ [1.5, 2]|sum }} {{ msgs|map(attribute='content')|map('length')|sum }} {{ [3, 1]|min }} {{ ['b', 'A']|max }}", "6 3.5 7 1 b"},
    {"{{ '%s is %d'|format('x', 3) }} {{ '100%%'|format() }}", "x is 3 100%"},
};
INSTANTIATE_TEST_SUITE_P(Filters, Render, ::testing::ValuesIn(kFilters));

const Case kTests[] = {
    {"{{ x is defined }}{{ x is undefined }}{{ name is defined }}{{ n is none }}{{ 0 is none }}", "FalseTrueTrueTrueFalse"},
    {"{{ 's' is string }}{{ 1 is string }}{{ 1 is number }}{{ 1.5 is number }}{{ true is number }}{{ 's' is number }}", "TrueFalseTrueTrueTrueFalse"},
    {"{{ 1 is integer }}{{ true is integer }}{{ 1.0 is integer }}{{ 1.0 is float }}", "TrueFalseFalseTrue"},
    {"{{ user is mapping }}{{ items is mapping }}{{ items is iterable }}{{ name is iterable }}{{ 1 is iterable }}{{ items is sequence }}{{ name is sequence }}{{ 1 is sequence }}", "TrueFalseTrueTrueFalseTrueTrueFalse"},
    {"{{ true is boolean }}{{ 1 is boolean }}{{ true is true }}{{ 1 is true }}{{ false is false }}{{ 0 is false }}", "TrueFalseTrueFalseTrueFalse"},
    {"{{ 2 is even }}{{ 2 is odd }}{{ -3 is odd }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(4) }}", "TrueFalseTrueTrueFalse"},
    {"{{ 1 is equalto 1 }}{{ 'a' is eq 'b' }}{{ 2 is gt 1 }}{{ 2 is lt 1 }}{{ 2 is ge 2 }}{{ 2 is le 1 }}{{ 1 is ne 2 }}", "TrueFalseTrueFalseTrueFalseTrue"},
    {"{{ n is sameas none }}{{ true is sameas true }}{{ items is sameas items }}{{ [1] is sameas [1] }}", "TrueTrueTrueFalse"},
    {"{{ 1 is in items }}{{ 'z' is in name }}{{ name is not none }}{{ x is not defined }}", "TrueFalseTrueTrue"},
    {"{{ 'abc' is lower }}{{ 'Abc' is lower }}{{ 'ABC' is upper }}{{ range is callable }}{{ name is callable }}", "TrueFalseTrueTrueFalse"},
};
INSTANTIATE_TEST_SUITE_P(Tests, Render, ::testing::ValuesIn(kTests));

const Case kMethods[] = {
    {"{{ 'abc'.startswith('a') }}{{ 'abc'.startswith(('x', 'ab')) }}{{ 'abc'.endswith('bc') }}{{ 'abc'.endswith('x') }}", "TrueTrueTrueFalse"},
    {"{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'a,b,c'.split(',', 1) }} {{ 'a,b,c'.rsplit(',', 1) }} {{ ' a b c '.rsplit(None, 1) }} {{ 'abc'.split('x') }}", "['a', 'b', '', 'c'] ['a', 'b'] ['a', 'b,c'] ['a,b', 'c'] [' a b', 'c'] ['abc']"},
    {"[{{ '  x  '.strip() }}][{{ 'xxaxx'.strip('x') }}][{{ '  x  '.lstrip() }}][{{ '  x  '.rstrip() }}][{{ 'abcba'.lstrip('ab') }}]", "[x][a][x  ][  x][cba]"},
    {"{{ 'ab'.upper() }} {{ 'AB'.lower() }} {{ 'hello world'.title() }} {{ \"it's\".title() }} {{ 'aB'.capitalize() }}", "AB ab Hello World It'S Ab"},
    {"{{ 'aXbX'.replace('X', '-') }} {{ 'aXbX'.replace('X', '-', 1) }} {{ 'héllo'.find('l') }} {{ 'abc'.find('z') }} {{ 'abab'.count('ab') }} {{ 'abc'.rfind('c') }}", "a-b- a-bX 2 -1 2 2"},
    {"{{ '{}-{}'.format(1, 'b') }} {{ '{1}{0}'.format('a', 'b') }} {{ '{x}!'.format(x=5) }} {{ '{{}}'.format() }}", "1-b ba 5! {}"},
    {"{{ ','.join(['a', 'b']) }} {{ '12'.isdigit() }} {{ 'a1'.isalpha() }} {{ 'a\\nb'.splitlines() }}", "a,b True False ['a', 'b']"},
    {"{{ user.get('name') }} {{ user.get('x') }} {{ user.get('x', 'd') }} {{ user.items()|list }} {{ user.keys()|list }} {{ user.values()|list }}", "Ann None d [('name', 'Ann'), ('tags', ['a', 'b'])] ['name', 'tags'] ['Ann', ['a', 'b']]"},
    {"{% set l = [1] %}{{ l.append(2) }}{{ l }}{% set _ = l.insert(0, 0) %}{{ l }}{{ l.pop() }}{{ l }}{{ l.pop(0) }}{{ l }}{% set _ = l.extend([5, 6]) %}{{ l }}{{ l.index(5) }}{{ l.count(6) }}", "None[1, 2][0, 1, 2]2[0, 1]0[1][1, 5, 6]11"},
    {"{% set d = {'a': 1} %}{% set _ = d.update({'b': 2}) %}{{ d }}{{ d.pop('a') }}{{ d }}{{ d.pop('z', 'none') }}{{ d.setdefault('c', 3) }}{{ d }}{% set _ = d.update(e=5) %}{{ d }}", "{'a': 1, 'b': 2}1{'b': 2}none3{'b': 2, 'c': 3}{'b': 2, 'c': 3, 'e': 5}"},
    {"{{ 'prefix-x'.removeprefix('prefix-') }} {{ 'x.txt'.removesuffix('.txt') }} {{ 'abc'.index('c') }}", "x x 2"},
};
INSTANTIATE_TEST_SUITE_P(Methods, Render, ::testing::ValuesIn(kMethods));

const Case kGlobals[] = {
    {"{{ range(3)|list }} {{ range(1, 4)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {{ range(3, 1)|list }}", "[0, 1, 2] [1, 2, 3] [5, 3, 1] [] []"},
    {"{% set ns = namespace(a=1, b='x') %}{{ ns.a }}{{ ns.b }}{% set ns2 = namespace({'k': 2}) %}{{ ns2.k }}", "1x2"},
    {"{{ dict(a=1, b=[2]) }} {{ dict({'x': 1}, y=2) }} {{ dict() }}", "{'a': 1, 'b': [2]} {'x': 1, 'y': 2} {}"},
};
INSTANTIATE_TEST_SUITE_P(Globals, Render, ::testing::ValuesIn(kGlobals));

}  // namespace
}  // namespace jinja
