#include "utils/log_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corrin_core::utils {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LongestMatchingModuleWinsOverTheBase) {
  const LogFilter f =
      LogFilter::parse("warn,corrin_core=info,corrin_core::engine=debug, hub = trace");
  struct Case {
    const char* target;
    std::optional<level_enum> level;
  };
  const Case cases[] = {
      {"corrin_core", spdlog::level::info},
      {"corrin_core::pipeline::hf", spdlog::level::info},
      {"corrin_core::engine", spdlog::level::debug},
      {"corrin_core::engine::logger", spdlog::level::debug},
      {"corrin_core::engineering", spdlog::level::info},  // not a module of engine
      {"corrin_corex", spdlog::level::warn},             // not a module of corrin_core
      {"corrin_core:", spdlog::level::warn},
      {"hub", spdlog::level::trace},
      {"tessra_core", spdlog::level::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
  EXPECT_EQ(f.base(), spdlog::level::warn);
}

TEST(LogFilter, UnreadableDirectivesAreSkippedAndLaterOnesWin) {
  const LogFilter f = LogFilter::parse("loud,a=verbose,=info,,a=error,b=off,ERROR,a=warn");
  EXPECT_EQ(f.base(), spdlog::level::err);
  EXPECT_EQ(f.level_for("a"), spdlog::level::warn);
  EXPECT_EQ(f.level_for("b::c"), spdlog::level::off);
  EXPECT_EQ(f.level_for("c"), spdlog::level::err);
  const LogFilter none = LogFilter::parse("a=debug");
  EXPECT_FALSE(none.base().has_value());
  EXPECT_FALSE(none.level_for("b").has_value());
  EXPECT_FALSE(LogFilter::parse("").level_for("a").has_value());
}

TEST(LogFilter, StrictReadingRefusesWhatParsingSkips) {
  for (const char* bad : {"", " , ", "loud", "info,a=verbose", "=info", "a="})
    EXPECT_FALSE(LogFilter::read(bad).has_value()) << bad;
  auto good = LogFilter::read("info, corrin_core::engine=trace");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->level_for("corrin_core::engine::logger"), spdlog::level::trace);
  EXPECT_EQ(good->level_for("corrin_core"), spdlog::level::info);
}

}  // namespace
}  // namespace corrin_core::utils
