// The hand-off preview: the exact job the page will send to the cloud
// computer, with secrets and personal data already removed, and a summary
// of what was removed. Pure apart from the fresh job id; any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <webview/result.h>

namespace zorel_zorel_lib::mirror {

// "zz-" and the 32 hex digits of a fresh version-7 UUID.
std::string new_job_id();

// {"payload": {"job_id", "task", "context_snippets"}, "redactions": [...]},
// or the user-facing text of the first limit broken.
[[nodiscard]] webview::Result<nlohmann::ordered_json> cloud_preview(const std::string& task,
                                                                    const std::vector<std::string>& snippets);

}  // namespace zorel_zorel_lib::mirror
