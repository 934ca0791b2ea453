// Signing in with e-mail and password, signing out and deleting the account
// at the maker's account service, and the account view that every account
// command answers with. Whoever account.json names is signed in; after each
// change the stores follow through apply_scope (account.h).
//
// The password and the access token never reach a log line, an event or an
// error text; the token is kept only in account.json, which is owner-only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::account {

// What the page is told about the account.
struct AccountView {
  std::optional<std::string> email;  // as stored: trimmed, typed case; none when signed out
  std::map<std::string, bool> flags;  // the cached feature flags
  std::string computer = "none";      // the cached cloud computer's state
  std::optional<std::string> key;     // the scope key of the e-mail

  // `email` and `key` from the argument, `flags` and `computer` from the
  // flag cache of the account that account.json names now.
  static AccountView of(const webview::AppHandle& app, const std::optional<std::string>& email);
  // {"email", "flags", "computer", "key"}, in this order.
  webview::Json to_json() const;
};

// The view of the account in account.json, or of nobody.
AccountView account_status(const webview::AppHandle& app);

// What a sign-in reply means.
struct SignInOutcome {
  enum class Kind { Ready, NoAccount, Incomplete, Rejected };
  Kind kind;
  std::string text;  // Ready: the access token (secret); Rejected: the user's message
};

// Reads a sign-in reply of any shape; `client_error` is whether the HTTP
// status lay in 400 to 499. Pure.
SignInOutcome parse_sign_in(bool client_error, const nlohmann::json& reply);

// "account_sign_in": asks the service, stores the account, moves the stores
// to its folder, links its cloud brain and starts the flag refresh in the
// background. The error is one short sentence for the user. Blocks; run it
// on the async runtime.
[[nodiscard]] webview::Result<AccountView> sign_in(const webview::AppHandle& app, const std::string& email,
                                                   const std::string& password);

// "account_sign_out": tells the service (at most 5 s, outcome ignored) and
// signs out on this device. Never fails. Blocks.
AccountView sign_out(const webview::AppHandle& app);

// "account_delete": asks the service to delete the account; once it agreed,
// signs out here and removes the account's folder and the shared answer-speed
// statistics. Other accounts' folders stay. Blocks.
[[nodiscard]] webview::Result<AccountView> delete_account(const webview::AppHandle& app);

// Linking the signed-in account's cloud brain after a sign-in, registered as
// a managed state by the module that owns the cloud brain. Without it there
// is nothing to link.
struct CloudBrainLink {
  std::function<webview::Result<void>(const webview::AppHandle&)> link;
};

}  // namespace zorel_zorel_lib::account
