// Malformed templates and runaway loops end with a clear error, never a
// crash, a hang or unbounded memory.
#include <gtest/gtest.h>

#include <string>

#include "jinja/environment.h"
#include "test_util.h"

namespace jinja {
namespace {

Options small_limits() {
  Options o;
  o.max_steps = 200'000;
  o.max_output_bytes = 100'000;
  o.max_items = 10'000;
  o.max_depth = 100;
  return o;
}

// A list of 10 lists of 1000 lists of 1000 numbers, sharing the inner lists.
const std::string kCube = "{% set a = [1] * 1000 %}{% set b = [a] * 1000 %}{% set c = [b] * 10 %}";

struct LimitCase {
  std::string source;
  Error::Kind kind;
  const char* detail_part;
};

TEST(Limits, StopRunawayTemplates) {
  const LimitCase cases[] = {
      {"{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}", Error::Kind::LimitExceeded, "steps"},
      {"{{ range(1000000000000)|length }}", Error::Kind::LimitExceeded, "elements"},
      {"{{ range(-9223372036854775807, 9223372036854775807, 1)|length }}", Error::Kind::LimitExceeded, "elements"},
      {"{% for i in range(1000) %}{{ 'x' * 1000 }}{% endfor %}", Error::Kind::LimitExceeded, "bytes"},
      {"{{ 'x' * 10000000000000 }}", Error::Kind::LimitExceeded, "bytes"},
      {"{{ [1, 2] * 10000000000000 }}", Error::Kind::LimitExceeded, "elements"},
      {"{% set ns = namespace(s='ab') %}{% for i in range(100) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       Error::Kind::LimitExceeded, "bytes"},
      {"{% set ns = namespace(l=[1]) %}{% for i in range(100) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       Error::Kind::LimitExceeded, "elements"},
      {"{% macro r() %}{{ r() }}{% endmacro %}{{ r() }}", Error::Kind::LimitExceeded, "recursion"},
      {"{% macro r(n) %}{% call r(n) %}{% endcall %}{% endmacro %}{{ r(1) }}", Error::Kind::LimitExceeded, "recursion"},
      {"{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}", Error::Kind::Syntax, "nesting"},
      {"{{ " + std::string(5000, '[') + std::string(5000, ']') + " }}", Error::Kind::Syntax, "nesting"},
      {"{{ " + std::string(5000, '-') + "1 }}", Error::Kind::Syntax, "nesting"},
      {"{{ " + std::string(3000, 'x') + std::string(3000, '|') + " }}", Error::Kind::Syntax, ""},
      {[] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "{% if true %}";
         return s;
       }(),
       Error::Kind::Syntax, "nesting"},
      // Containers sharing their elements print, compare and sort far
      // larger than they are.
      {kCube + "{{ c }}", Error::Kind::LimitExceeded, "bytes"},
      {kCube + "{{ c|string|length }}", Error::Kind::LimitExceeded, "bytes"},
      {kCube + "{{ c|tojson }}", Error::Kind::LimitExceeded, "JSON text"},
      {kCube + "{{ c|tojson(indent=100000000) }}", Error::Kind::LimitExceeded, ""},
      {kCube + "{{ c == [[a + []] * 1000] * 10 }}", Error::Kind::LimitExceeded, "step limit"},
      {kCube + "{{ [c, [b] * 10]|sort|length }}", Error::Kind::LimitExceeded, "step limit"},
      {kCube + "{{ [c, [[a + []] * 1000] * 10]|unique|list|length }}", Error::Kind::LimitExceeded, "step limit"},
      {kCube + "{{ c < [[a + []] * 1000] * 10 }}", Error::Kind::LimitExceeded, "step limit"},
      {kCube + "{{ c ~ '' }}", Error::Kind::LimitExceeded, "bytes"},
      {kCube + "{{ c|upper }}", Error::Kind::LimitExceeded, "bytes"},
      {"{% set l = range(5000)|list %}{% for i in range(5000) %}{{ i in l }}{% endfor %}", Error::Kind::LimitExceeded,
       "steps"},
      {"{% set l = range(5000)|list %}{% for i in range(5000) %}{{ l|first }}{% endfor %}", Error::Kind::LimitExceeded,
       "steps"},
      {"{% set l = [] %}{{ l.append(l) }}", Error::Kind::InvalidOperation, "contain itself"},
      {"{% set l = [[]] %}{{ l[0].append(l) }}", Error::Kind::InvalidOperation, "contain itself"},
      {"{% set ns = namespace() %}{% set ns.me = ns %}", Error::Kind::InvalidOperation, "contain itself"},
      {"{% set ns = namespace(d={}) %}{% set _ = ns.d.update(x=ns) %}", Error::Kind::InvalidOperation, "contain itself"},
      {"{% set l = [] %}{% set f = l.append %}{{ f(f) }}", Error::Kind::InvalidOperation, "contain itself"},
      {"{% set d = {} %}{{ d.setdefault('k', d) }}", Error::Kind::InvalidOperation, "contain itself"},
      {"{% set l = [] %}{% for x in [l, 1] %}{{ l.append(loop) }}{% endfor %}", Error::Kind::InvalidOperation,
       "contain itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 120));
    auto r = render_string(c.source, Value::dict(), small_limits());
    ASSERT_FALSE(r) << "rendered " << r->size() << " bytes";
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << r.error().message();
  }
}

TEST(Limits, OrdinaryChatSizedWorkStaysWithinDefaults) {
  // A few thousand messages through a loop with filters must not trip the
  // default limits.
  std::vector<Value> msgs;
  for (int i = 0; i < 5000; ++i)
    msgs.push_back(Value::dict({{"role", Value(i % 2 ? "assistant" : "user")}, {"content", Value("message " + std::to_string(i))}}));
  const Value ctx = Value::dict({{"messages", Value::list(std::move(msgs))}});
  const std::string out = testing::unwrap(render_string(
      "{% for m in messages %}<|{{ m.role }}|>{{ m.content|trim }}{% if not loop.last %}\n{% endif %}{% endfor %}", ctx));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4999);
}

TEST(Limits, CallableSurvivesRebindingDuringItsCall) {
  // A macro that rebinds its own name while running must stay alive.
  EXPECT_EQ(testing::unwrap(render_string("{% macro m() %}{% set m = 1 %}ok{% endmacro %}{{ m() }}", Value::dict())), "ok");
}

TEST(Limits, MacroOutlivingItsScopeStillRuns) {
  const char* src =
      "{% set ns = namespace() %}{% for i in [1] %}{% macro inner() %}in{% endmacro %}{% set ns.f = inner %}{% endfor %}"
      "{{ ns.f() }}";
  EXPECT_EQ(testing::unwrap(render_string(src, Value::dict())), "in");
}

}  // namespace
}  // namespace jinja
