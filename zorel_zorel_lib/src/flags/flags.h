// The signed-in account's feature flags and the last known state of its
// cloud computer, kept in flags.json in the account's folder. Nothing is held
// in memory: every question reads account.json and flags.json again, so a
// change of account changes the answers at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::flags {

// The record of flags.json.
struct Cache {
  std::map<std::string, bool> flags;   // by name, ascending byte order
  std::optional<std::string> computer;  // "ready" or "none"; unset until first known
};

// Missing keys take their defaults and other keys are ignored; a flag that
// is not a boolean or a `computer` that is neither text nor null gives
// nothing.
std::optional<Cache> decode_cache(const nlohmann::json& document);
nlohmann::ordered_json encode_cache(const Cache& c);

// flags.json of the current account; the default record when nobody is
// signed in or the file is missing or malformed.
Cache cache(const webview::AppHandle& app);
bool enabled(const webview::AppHandle& app, const std::string& flag);
bool computer_ready(const webview::AppHandle& app);
// `zorel_zorel` on and the computer "ready", in one reading of the file.
bool zorel_zorel_ready(const webview::AppHandle& app);

// A change to the cache: the flags replaced as a whole, or the computer's
// state set; the other part is kept.
struct Change {
  std::optional<std::map<std::string, bool>> flags;
  std::optional<std::string> computer;
};

// Applies the change under the process-wide cache lock, but only while
// `email` is still the signed-in account (byte for byte): a refresh computed
// for one account never writes into another's folder. A failed write is
// logged. Thread-safe.
void update(const webview::AppHandle& app, const std::string& email, const Change& change);

// The boolean members of the service's `flags` object; nothing when the
// answer has no `flags` object.
std::optional<std::map<std::string, bool>> flags_of_answer(const nlohmann::json& answer);

// Fetches the signed-in account's flags (10 s limit) and stores them; on a
// 401 the account is expired; when `zorel_zorel` is on afterwards, the cloud
// computer's status is refreshed as well. Reports nothing; blocks until all
// of it is over.
void refresh(const webview::AppHandle& app);

// The cloud computer's status refresh, registered as a managed state by the
// module that talks to the cloud-computer service. Without it, `refresh`
// leaves the computer's state as it is.
struct ComputerStatus {
  std::function<void(const webview::AppHandle&)> refresh;
};

}  // namespace zorel_zorel_lib::flags
