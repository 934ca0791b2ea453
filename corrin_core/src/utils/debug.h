// The engine's log set-up: the default filter, the debug switch from the
// environment, and the once-per-process installation of the filter.
#pragma once

#include <string>

#include <spdlog/common.h>

namespace corrin_core::utils {

// True when CORRIN_DEBUG is set and its value contains the character 1.
bool is_debug_env();

// "warn" for every target, the engine's target "corrin_core" (and its modules)
// at `level`; at trace also the model-hub client's target "hub" at info.
std::string default_corrin_filter(spdlog::level::level_enum level);

// Installs the log filter once per process: the targets made before and after
// take their levels from it. Later calls change nothing, and a filter another
// thread is installing is waited for.
void initialize_logging_with_filter(std::string filter);

// The filter comes from SPDLOG_LEVEL (the log facility's own variable, same
// directive syntax) when it is set and every directive reads, else from
// `default_corrin_filter(level)`. Also sets the engine's debug switch from
// CORRIN_DEBUG.
void initialize_corrin_logging(spdlog::level::level_enum level);

// initialize_corrin_logging at debug when CORRIN_DEBUG asks for it, else info.
void initialize_logging();

}  // namespace corrin_core::utils
