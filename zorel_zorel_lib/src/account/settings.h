// The application's small JSON files: where they live, how they are read
// (strictly; anything wrong reads as "not set") and how they are replaced
// (whole, through a temporary file in the same folder, flushed and renamed),
// and the settings record kept per account.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::settings {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
template <class T>
using Result = webview::Result<T>;

// Parses exactly one JSON value with optional white space around it. Text
// after the value, invalid UTF-8, a syntax error or a key that occurs twice
// in one object give nothing.
std::optional<Json> parse_document(std::string_view bytes);

// The pretty layout: two spaces per level, no newline after the closing brace.
std::string pretty(const OrderedJson& document);

// Replaces `target` with `text`: writes `target` with its last extension
// replaced by "tmp" (owner-only), flushes it, renames it over the target and
// flushes the folder. A reader sees the old or the new file, never a mix.
// Errors are the system's descriptions.
[[nodiscard]] Result<void> write_text(const fs::path& target, const std::string& text);

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path);

// The file at the data root (creating the data root), or the resolver's or
// the system's error.
[[nodiscard]] Result<fs::path> path(const webview::AppHandle& app, const std::string& name);
// The file in the current account's folder (creating that folder).
[[nodiscard]] Result<fs::path> scoped_path(const webview::AppHandle& app, const std::string& name);

// Reads a JSON document at the data root; nothing when missing or malformed.
std::optional<Json> load(const webview::AppHandle& app, const std::string& name);
// Replaces a JSON document at the data root.
[[nodiscard]] Result<void> save(const webview::AppHandle& app, const std::string& name, const OrderedJson& record);
// Replaces the JSON document at `target`.
[[nodiscard]] Result<void> write(const fs::path& target, const OrderedJson& record);
// Deletes a file at the data root; failures are ignored.
void remove(const webview::AppHandle& app, const std::string& name);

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
