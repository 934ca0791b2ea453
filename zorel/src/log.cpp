#include "log.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace zorel {

std::shared_ptr<spdlog::logger> log_target(const std::string& target) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto l = spdlog::get(target)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered elsewhere in the meantime: use that one.
    if (auto other = spdlog::get(target)) return other;
  }
  return l;
}

}  // namespace zorel
