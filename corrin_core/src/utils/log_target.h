// The engine's log records go to spdlog loggers named by target
// ("corrin_core", "corrin_core::pipeline::hf", ...), made on first use with the
// sinks of the default logger, so the application's sinks and filters apply.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace corrin_core::utils {

// The logger of a target; thread-safe; the same object on every call.
std::shared_ptr<spdlog::logger> log_target(const std::string& name);

}  // namespace corrin_core::utils

namespace corrin_core {

// The engine's own target, "corrin_core". Thread-safe.
spdlog::logger& engine_logger();

}  // namespace corrin_core
