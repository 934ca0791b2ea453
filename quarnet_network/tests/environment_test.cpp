#include "quarnet_network/environment.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quarnet_network {
namespace {

TEST(Environment, OnlyExactDevSelectsDev) {
  struct Case {
    std::optional<std::string> value;
    Environment want;
  };
  const Case cases[] = {
      {"dev", Environment::Dev},           {"Dev", Environment::Production},
      {" dev", Environment::Production},   {"dev ", Environment::Production},
      {"development", Environment::Production}, {"", Environment::Production},
      {"production", Environment::Production},  {std::nullopt, Environment::Production},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(environment_from_value(v), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(Environment, ReadsTheProcessEnvironment) {
  ::setenv("DRAVIK_ENVIRONMENT", "dev", 1);
  EXPECT_EQ(environment_from_env(), Environment::Dev);
  ::setenv("DRAVIK_ENVIRONMENT", "\xff" "dev", 1);
  EXPECT_EQ(environment_from_env(), Environment::Production);
  ::unsetenv("DRAVIK_ENVIRONMENT");
  EXPECT_EQ(environment_from_env(), Environment::Production);
}

TEST(Environment, DisplayNames) {
  EXPECT_EQ(to_string(Environment::Dev), "dev");
  EXPECT_EQ(to_string(Environment::Production), "production");
}

}  // namespace
}  // namespace quarnet_network
