// The per-account data folders: the one-time move of data from before
// accounts existed, re-pointing the stores at the current folder and the
// local sign-out. The account record and its folder are in scope.h; signing
// in, out and deleting the account in sign_in.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <webview/app.h>

#include "account/scope.h"

namespace zorel_zorel_lib::account {

namespace fs = std::filesystem;

// True when the folder can be listed and lists at least one entry.
bool has_files(const fs::path& folder);

// Moves sessions, memory and settings.json of a data root from before
// accounts existed into the account's folder, once per data root.
void migrate_legacy(const fs::path& root, const std::string& email);

// The background refresh of the on-device agent's system prompt, registered
// as a managed state by the module that owns the prompt; started whenever
// the current account changes. Without it there is nothing to refresh.
struct PromptRefresh {
  std::function<void(const webview::AppHandle&)> start;
};
// Starts the registered refresh, if any; returns at once.
void refresh_prompt(const webview::AppHandle& app);

// Migrates when signed in, points the conversation and memory stores at the
// current folder and starts the prompt refresh. Blocks; run it on the async
// runtime.
void apply_scope(const webview::AppHandle& app);

// Local sign-out: stops the cloud job, removes account.json and
// cloud_brain.json, and applies the (signed-out) scope.
void forget(const webview::AppHandle& app);

// forget, then the event "account_signed_out" with a null payload.
void expire(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::account
