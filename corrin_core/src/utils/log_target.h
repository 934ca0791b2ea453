// The engine's log target "corrin_core".
#pragma once

namespace spdlog {
class logger;
}

namespace corrin_core {

// The engine's logger, created on first use (colour sink on standard error).
// Thread-safe.
spdlog::logger& engine_logger();

}  // namespace corrin_core
