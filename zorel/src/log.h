// The package's log targets ("zorel::hf_cache", "zorel::pulse::client", ...):
// one spdlog logger per target, sharing the default logger's sinks and level
// at creation.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace zorel {

// The logger of `target`, created and registered on first use. Thread-safe.
std::shared_ptr<spdlog::logger> log_target(const std::string& target);

}  // namespace zorel
