#include "utils/log_target.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace corrin_core::utils {

std::shared_ptr<spdlog::logger> log_target(const std::string& name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto l = spdlog::get(name)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered elsewhere in the meantime: use that one.
    if (auto other = spdlog::get(name)) return other;
  }
  return l;
}

}  // namespace corrin_core::utils

namespace corrin_core {

spdlog::logger& engine_logger() {
  static const std::shared_ptr<spdlog::logger> logger = utils::log_target("corrin_core");
  return *logger;
}

}  // namespace corrin_core
