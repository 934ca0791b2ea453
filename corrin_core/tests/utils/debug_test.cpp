#include "utils/debug.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "gguf/gguf.h"
#include "test_support.h"
#include "utils/log_target.h"

namespace corrin_core::utils {
namespace {

using corrin_test::ScopedEnv;

TEST(DebugEnv, AnyOneInTheValueTurnsItOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"true", false},
      {"1", true},           {"01", true}, {"yes1", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env("CORRIN_DEBUG", value);
    EXPECT_EQ(is_debug_env(), on) << value.value_or("<unset>");
  }
}

TEST(DebugEnv, DefaultFilterPerLevel) {
  EXPECT_EQ(default_corrin_filter(spdlog::level::info), "warn,corrin_core=info");
  EXPECT_EQ(default_corrin_filter(spdlog::level::debug), "warn,corrin_core=debug");
  EXPECT_EQ(default_corrin_filter(spdlog::level::trace), "warn,hub=info,corrin_core=trace");
}

// The set-up runs once per process, so one test walks through it.
TEST(LogSetUp, EnvironmentFilterOnceThenOnlyTheDebugSwitch) {
  const bool debug_before = gguf::debug_enabled();
  const auto default_level = spdlog::default_logger()->level();
  {
    ScopedEnv filter("SPDLOG_LEVEL", "corrin_core=debug");
    ScopedEnv debug("CORRIN_DEBUG", "1");
    initialize_corrin_logging(spdlog::level::info);
    EXPECT_TRUE(gguf::debug_enabled());
  }
  EXPECT_EQ(engine_logger().level(), spdlog::level::debug);
  // Module targets made later fall under the engine's directive.
  EXPECT_EQ(log_target("corrin_core::log_set_up_test")->level(), spdlog::level::debug);
  EXPECT_EQ(spdlog::default_logger()->level(), default_level);

  // Later filters change nothing; the debug switch still follows the variable.
  initialize_logging_with_filter("corrin_core=err");
  {
    ScopedEnv debug("CORRIN_DEBUG", "0");
    initialize_logging();
    EXPECT_FALSE(gguf::debug_enabled());
  }
  EXPECT_EQ(engine_logger().level(), spdlog::level::debug);
  gguf::set_debug_enabled(debug_before);
}

}  // namespace
}  // namespace corrin_core::utils
