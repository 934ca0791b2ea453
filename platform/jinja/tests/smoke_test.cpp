#include <gtest/gtest.h>
#include "jinja/environment.h"
TEST(Smoke, Renders) {
  auto r = jinja::render_string("Hello {{ name }}!", jinja::Value::dict({{"name", jinja::Value("x")}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Hello x!");
}
