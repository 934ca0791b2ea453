// The per-account data folders: the one-time move of data from before
// accounts existed, re-pointing the stores at the current folder, the local
// sign-out and the account's view; and the cached feature flags. The account
// record and its folder are in scope.h.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <webview/app.h>

#include "account/scope.h"

namespace zorel_zorel_lib::account {

namespace fs = std::filesystem;

// True when the folder can be listed and lists at least one entry.
bool has_files(const fs::path& folder);

// Moves sessions, memory and settings.json of a data root from before
// accounts existed into the account's folder, once per data root.
void migrate_legacy(const fs::path& root, const std::string& email);

// Migrates when signed in and points the conversation and memory stores at
// the current folder. Blocks; run it on the async runtime.
void apply_scope(const webview::AppHandle& app);

// Local sign-out: stops the cloud job, removes account.json and
// cloud_brain.json, and applies the (signed-out) scope.
void forget(const webview::AppHandle& app);

// forget, then the event "account_signed_out" with a null payload.
void expire(const webview::AppHandle& app);

// {"email", "flags", "computer", "key"} of the account in account.json.
nlohmann::ordered_json account_view(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::account

namespace zorel_zorel_lib::flags {

// The cached feature flags and cloud-computer status of flags.json in the
// current account folder.
struct Cache {
  std::map<std::string, bool> flags;
  std::optional<std::string> computer;
};

std::optional<Cache> decode_cache(const nlohmann::json& document);
// flags.json of the current folder as stored (default when missing or
// malformed), whoever is signed in.
Cache stored(const webview::AppHandle& app);
// The default record when nobody is signed in or the file is missing or
// malformed.
Cache cache(const webview::AppHandle& app);
bool enabled(const webview::AppHandle& app, const std::string& flag);
bool computer_ready(const webview::AppHandle& app);
bool zorel_zorel_ready(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::flags
