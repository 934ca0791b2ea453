// Levelled, targeted logging of the shell and the program: one spdlog logger
// per target ("zorel_zorel_lib::setup"), all writing to the sinks the logging
// plugin installs (standard output until then).
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace webview {

// The logger of `target`, created on first use with the target's configured
// level. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace webview
