// Report back: when a cloud-computer job has finished, the cloud brain turns
// its report into a short answer in the conversation.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <webview/app.h>
#include <webview/result.h>

namespace zorel_zorel_lib::delegate {

// The user message of a report back: the request, then the report (trimmed,
// cut to 8000 characters) between markers, framed as data.
std::string report_prompt(const std::string& message, const std::string& report);

// The command "brain_report_back": checks, then answers in the background.
[[nodiscard]] webview::Result<nlohmann::json> brain_report_back(const webview::AppHandle& app,
                                                                const std::string& message, const std::string& report);

}  // namespace zorel_zorel_lib::delegate
