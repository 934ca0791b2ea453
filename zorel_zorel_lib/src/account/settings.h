// The application's per-account JSON files: where they live (the current
// account's folder) and the settings record kept there. The reading and
// replacing of every such file is in files.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <webview/app.h>

#include "account/files.h"

namespace zorel_zorel_lib::settings {

// The file in the current account's folder (creating that folder).
[[nodiscard]] Result<fs::path> scoped_path(const webview::AppHandle& app, const std::string& name);

// The per-account settings record of settings.json.
struct Settings {
  bool cloud_memory = false;  // key "cloudMemory"
};

// Decodes settings.json: a missing "cloudMemory" is false, other keys are
// ignored, a "cloudMemory" that is not a boolean makes the document invalid.
std::optional<Settings> decode_settings(const Json& document);
OrderedJson encode_settings(const Settings& s);

// The current account's settings; the default when the file is missing,
// unreadable or malformed. Never fails.
Settings current(const webview::AppHandle& app);
[[nodiscard]] Result<void> save_settings(const webview::AppHandle& app, const Settings& s);

// {"cloudMemory": bool}, the reply of "settings_get" and "memory_cloud_set".
webview::Json settings_view(const Settings& s);

}  // namespace zorel_zorel_lib::settings
