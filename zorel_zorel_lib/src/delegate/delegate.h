// The one function tool that requests to the cloud brain offer the cloud
// model: with it the model can answer with a job for the user's cloud
// computer instead of text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webview/result.h>

namespace zorel_zorel_lib::delegate {

// The tool definition, keys in their fixed order.
nlohmann::ordered_json openai_tool();

// The task the model asked for, trimmed; or "delegate needs a JSON object
// with a "task" string" / "delegate needs a non-empty task".
[[nodiscard]] webview::Result<std::string> parse_task(std::string_view arguments);

}  // namespace zorel_zorel_lib::delegate
