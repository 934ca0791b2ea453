// The host functions chat templates call.
#include <gtest/gtest.h>

#include "jinja/environment.h"
#include "jinja/functions.h"
#include "test_util.h"

namespace jinja {
namespace {

constexpr std::time_t kMarch5th2025 = 1741132800;  // 2025-03-05 00:00:00 UTC

Result<std::string> render_with_functions(const char* source) {
  Environment env;
  env.add_function("raise_exception", raise_exception_function());
  env.add_function("strftime_now", strftime_now_function([] { return kMarch5th2025; }));
  JINJA_TRY(env.add_template("chat_template", source));
  return env.render("chat_template", Value::dict());
}

TEST(RaiseException, FailsTheRenderWithTheMessage) {
  auto r = render_with_functions("before\n{{ raise_exception('Roles must alternate') }}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::InvalidOperation);
  EXPECT_EQ(r.error().detail, "Roles must alternate");
  EXPECT_EQ(r.error().line, 2);
  EXPECT_EQ(r.error().template_name, "chat_template");
}

TEST(RaiseException, TakesExactlyOneTextArgument) {
  for (const char* src : {"{{ raise_exception() }}", "{{ raise_exception('a', 'b') }}",
                          "{{ raise_exception(1) }}", "{{ raise_exception(message='a') }}"}) {
    auto r = render_with_functions(src);
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error().kind, Error::Kind::BadArguments) << src;
  }
}

TEST(StrftimeNow, FormatsTheClockInUtc) {
  EXPECT_EQ(testing::unwrap(render_with_functions("{{ strftime_now('%d, %B, %Y') }}")), "05, March, 2025");
  EXPECT_EQ(testing::unwrap(render_with_functions("{{ strftime_now('%d %b %Y %H:%M %a') }}")), "05 Mar 2025 00:00 Wed");
  EXPECT_EQ(testing::unwrap(render_with_functions("[{{ strftime_now('') }}]")), "[]");
}

TEST(StrftimeNow, RejectsBadPatternsAndArguments) {
  for (const char* src : {"{{ strftime_now('%Q') }}", "{{ strftime_now('100%') }}", "{{ strftime_now('%Ey') }}"}) {
    auto r = render_with_functions(src);
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error().kind, Error::Kind::InvalidOperation) << src;
  }
  for (const char* src : {"{{ strftime_now() }}", "{{ strftime_now(5) }}", "{{ strftime_now('%d', '%m') }}"}) {
    auto r = render_with_functions(src);
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error().kind, Error::Kind::BadArguments) << src;
  }
}

TEST(StrftimeNow, DefaultClockGivesTheCurrentYear) {
  Environment env;
  env.add_function("strftime_now", strftime_now_function());
  testing::unwrap(env.add_template("t", "{{ strftime_now('%Y')|int > 2000 }}"));
  EXPECT_EQ(testing::unwrap(env.render("t", Value::dict())), "True");
}

}  // namespace
}  // namespace jinja
