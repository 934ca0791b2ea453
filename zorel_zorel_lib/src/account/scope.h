// The signed-in account and its data folder: the record of account.json,
// the folder key of an e-mail address, and the folder that every file of the
// current account lives in. Recomputed from account.json at every call.
#pragma once

#include <filesystem>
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

// The text without Unicode White_Space at either end (unchanged when it is
// not UTF-8).
std::string trim_white_space(std::string_view text);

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

}  // namespace zorel_zorel_lib::account
