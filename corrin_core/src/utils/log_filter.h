// The engine's log filter: which level each log target logs at. Targets
// made by utils::log_target take their level from the installed filter when
// one of its directives covers them, else from the default logger.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace corrin_core::utils {

// Comma-separated directives, each a level ("warn") that applies to every
// target, or "target=level" that applies to the target and the modules below
// it ("corrin_core=info" covers "corrin_core::engine"); the longest matching
// target wins. Levels: trace, debug, info, warn, error, off. Directives that
// cannot be read are skipped.
class LogFilter {
 public:
  static LogFilter parse(std::string_view text);
  // Like parse, but none when there is no directive or one cannot be read.
  static std::optional<LogFilter> read(std::string_view text);
  // The level for a target, none when no directive applies.
  std::optional<spdlog::level::level_enum> level_for(std::string_view target) const;
  std::optional<spdlog::level::level_enum> base() const { return base_; }

 private:
  static LogFilter parse_counting(std::string_view text, std::size_t* unreadable);
  std::optional<spdlog::level::level_enum> base_;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// Makes `filter` the process's filter: the default logger takes its base level
// and every existing and later target its matching level.
void install_log_filter(LogFilter filter);

}  // namespace corrin_core::utils
