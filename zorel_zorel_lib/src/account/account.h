// The signed-in account and the per-account data folders: where the data
// lives, the folder key of an e-mail address, the one-time move of data from
// before accounts existed, re-pointing the stores at the current folder, and
// the local sign-out.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::account {

namespace fs = std::filesystem;

// The record of account.json at the data root.
struct Account {
  std::string email;         // as typed at sign-in, trimmed, case kept
  std::string access_token;  // never logged, never shown
};

std::optional<Account> decode_account(const nlohmann::json& document);
nlohmann::ordered_json encode_account(const Account& a);

// The per-application data folder, or "." when the platform cannot give one.
// Creates nothing.
fs::path data_root(const webview::AppHandle& app);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the e-mail,
// trimmed of Unicode white space and lower-cased with the full case mapping.
std::string scope_key(std::string_view email);

// root/accounts/<key> for an e-mail, else the root itself. Pure.
fs::path scope_path(const fs::path& root, const std::optional<std::string>& email);

// The signed-in account read from account.json (nothing when missing or
// malformed).
std::optional<Account> signed_in(const webview::AppHandle& app);

// The current account's folder. Reads account.json; creates nothing.
fs::path scope_dir(const webview::AppHandle& app);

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
