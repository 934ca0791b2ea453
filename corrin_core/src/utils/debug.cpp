#include "utils/debug.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "gguf/gguf.h"
#include "utils/env_text.h"
#include "utils/log_filter.h"

namespace corrin_core::utils {
namespace {

std::once_flag& logging_once() {
  static std::once_flag once;
  return once;
}

std::atomic<bool>& logging_installed() {
  static std::atomic<bool> installed{false};
  return installed;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warn";
    case spdlog::level::err:
    case spdlog::level::critical: return "error";
    default: return "off";
  }
}

}  // namespace

bool is_debug_env() {
  const auto v = env_text("CORRIN_DEBUG");
  return v && v->find('1') != std::string::npos;
}

std::string default_corrin_filter(spdlog::level::level_enum level) {
  std::string filter = "warn";
  if (level == spdlog::level::trace) filter += ",hub=info";
  filter += ",corrin_core=";
  filter += level_name(level);
  return filter;
}

void initialize_logging_with_filter(std::string filter) {
  std::call_once(logging_once(), [&] {
    try {
      install_log_filter(LogFilter::parse(filter));
    } catch (...) {
      // A failed installation leaves the loggers as they were.
    }
    logging_installed().store(true);
  });
}

void initialize_corrin_logging(spdlog::level::level_enum level) {
  std::optional<std::string> from_env = env_text("SPDLOG_LEVEL");
  if (from_env && !LogFilter::read(*from_env)) from_env.reset();
  gguf::set_debug_enabled(is_debug_env());
  if (logging_installed().load()) return;
  initialize_logging_with_filter(from_env ? *from_env : default_corrin_filter(level));
}

void initialize_logging() {
  initialize_corrin_logging(is_debug_env() ? spdlog::level::debug : spdlog::level::info);
}

}  // namespace corrin_core::utils
