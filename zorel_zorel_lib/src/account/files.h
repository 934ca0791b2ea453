// The application's small JSON files: how they are read (strictly; anything
// wrong reads as "not set"), how they are replaced (whole, through a temporary
// file in the same folder, flushed and renamed), and the files at the data
// root. The account scope (scope.h) is read from account.json through these,
// and the per-account files (settings.h) are found through that scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Creates a folder and its missing parents; the system's error otherwise.
[[nodiscard]] Result<void> create_folder(const fs::path& dir);

// The file at the data root (creating the data root), or the resolver's or
// the system's error.
[[nodiscard]] Result<fs::path> path(const webview::AppHandle& app, const std::string& name);
// Reads a JSON document at the data root; nothing when missing or malformed.
std::optional<Json> load(const webview::AppHandle& app, const std::string& name);
// Replaces a JSON document at the data root.
[[nodiscard]] Result<void> save(const webview::AppHandle& app, const std::string& name, const OrderedJson& record);
// Replaces the JSON document at `target`.
[[nodiscard]] Result<void> write(const fs::path& target, const OrderedJson& record);
// Deletes a file at the data root; failures are ignored.
void remove(const webview::AppHandle& app, const std::string& name);

}  // namespace zorel_zorel_lib::settings
