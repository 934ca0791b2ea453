#include "utils/log_target.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corrin_core {

spdlog::logger& engine_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto existing = spdlog::get("corrin_core");
    return existing ? existing : spdlog::stderr_color_mt("corrin_core");
  }();
  return *logger;
}

}  // namespace corrin_core
