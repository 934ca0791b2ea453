#include "account/sign_in.h"

#include <filesystem>

#include <webview/log.h>

#include "account/account.h"
#include "account/scope.h"
#include "account/settings.h"
#include "brain/prompt.h"
#include "flags/flags.h"
#include "net/http.h"
#include "net/services.h"
#include "state/states.h"

namespace zorel_zorel_lib::account {

namespace fs = std::filesystem;

namespace {

auto log() { return webview::logger("zorel_zorel_lib::account"); }

constexpr const char* kUnreachable = "Couldn't reach your Zorel account. Check your connection.";
constexpr const char* kSignInFailed = "Sign-in failed. Try again.";

net::Request authorised(const webview::AppHandle& app, const char* method, const char* path, const Account& account,
                        std::chrono::seconds limit) {
  net::Request req;
  req.method = method;
  req.url = net::services(app).account + path;
  req.headers = {"Authorization: Bearer " + account.access_token};
  req.timeout = limit;
  return req;
}

}  // namespace

AccountView AccountView::of(const webview::AppHandle& app, const std::optional<std::string>& email) {
  AccountView v;
  v.email = email;
  if (email) v.key = scope_key(*email);
  auto cache = flags::cache(app);
  v.flags = std::move(cache.flags);
  v.computer = cache.computer.value_or("none");
  return v;
}

webview::Json AccountView::to_json() const {
  webview::Json j = webview::Json::object();
  j["email"] = email ? webview::Json(*email) : webview::Json(nullptr);
  webview::Json f = webview::Json::object();
  for (const auto& [name, on] : flags) f[name] = on;  // std::map: ascending byte order
  j["flags"] = std::move(f);
  j["computer"] = computer;
  j["key"] = key ? webview::Json(*key) : webview::Json(nullptr);
  return j;
}

AccountView account_status(const webview::AppHandle& app) {
  auto account = signed_in(app);
  return AccountView::of(app, account ? std::optional<std::string>(account->email) : std::nullopt);
}

SignInOutcome parse_sign_in(bool client_error, const nlohmann::json& reply) {
  using Kind = SignInOutcome::Kind;
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
  };
  const nlohmann::json* status = member("status");
  std::string s = status && status->is_string() ? status->get<std::string>() : std::string();
  bool has_status = status && status->is_string();
  if (has_status && s == "ready") {
    const nlohmann::json* token = member("accessToken");
    if (token && token->is_string()) {
      std::string t = trim_white_space(token->get<std::string>());
      if (!t.empty()) return {Kind::Ready, std::move(t)};
    }
    return {Kind::Rejected, kSignInFailed};
  }
  if (has_status && s == "notFound") return {Kind::NoAccount, {}};
  if (has_status && s == "incomplete") return {Kind::Incomplete, {}};
  if (client_error) return {Kind::Rejected, "That email and password don't match."};
  if (const nlohmann::json* message = member("message"); message && message->is_string())
    return {Kind::Rejected, message->get<std::string>()};
  return {Kind::Rejected, kSignInFailed};
}

webview::Result<AccountView> sign_in(const webview::AppHandle& app, const std::string& email,
                                     const std::string& password) {
  const std::string trimmed = trim_white_space(email);
  if (trimmed.empty() || password.empty()) return webview::fail("Enter your email and password.");

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = trimmed;
  body["password"] = password;
  net::Request req;
  req.method = "POST";
  req.url = net::services(app).account + "/api/auth/sign-in";
  req.headers = {"Content-Type: application/json"};
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = std::chrono::seconds(20);
  auto reply = net::send(req);
  if (!reply) return webview::fail(kUnreachable);

  bool client_error = reply->status >= 400 && reply->status <= 499;
  auto answer = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return webview::fail("Zorel sent an unexpected answer.");

  SignInOutcome outcome = parse_sign_in(client_error, answer);
  switch (outcome.kind) {
    case SignInOutcome::Kind::NoAccount:
      return webview::fail("There's no Zorel account for " + trimmed + ".");
    case SignInOutcome::Kind::Incomplete:
      return webview::fail("Confirm your email first, then sign in again.");
    case SignInOutcome::Kind::Rejected:
      return webview::fail(std::move(outcome.text));
    case SignInOutcome::Kind::Ready:
      break;
  }

  if (auto cloud = app.state<CloudState>()) cloud->stop();
  WEBVIEW_TRY(settings::save(app, "account.json", encode_account({trimmed, std::move(outcome.text)})));
  apply_scope(app);
  if (auto brain = app.state<CloudBrainLink>(); brain && brain->link) {
    if (auto linked = brain->link(app); !linked) log()->warn("could not link the cloud brain: {}", linked.error());
  }
  brain::refresh_prompt(app);
  AccountView view = AccountView::of(app, trimmed);
  // The view shows the flags cached before this refresh; the page asks again
  // once "flags_refresh" has answered. The prompt follows the new flags (the
  // cloud computer's abilities).
  app.spawn([app] {
    flags::refresh(app);
    brain::refresh_prompt(app);
  });
  return view;
}

AccountView sign_out(const webview::AppHandle& app) {
  if (auto account = signed_in(app))
    (void)net::send(authorised(app, "POST", "/api/auth/sign-out", *account, std::chrono::seconds(5)));
  forget(app);
  return AccountView::of(app, std::nullopt);
}

webview::Result<AccountView> delete_account(const webview::AppHandle& app) {
  auto account = signed_in(app);
  if (!account) return webview::fail("You're not signed in.");
  auto reply = net::send(authorised(app, "DELETE", "/api/auth/account", *account, std::chrono::seconds(20)));
  if (!reply) return webview::fail(kUnreachable);
  if (reply->status == 401 || reply->status == 403)
    return webview::fail("Your session ended. Sign in again, then delete the account.");
  if (!reply->success()) return webview::fail("Couldn't delete the account. Try again in a moment.");

  const fs::path folder = scope_dir(app);
  forget(app);
  std::error_code ec;
  if (folder != data_root(app)) fs::remove_all(folder, ec);
  settings::remove(app, "telemetry.jsonl");
  return AccountView::of(app, std::nullopt);
}

}  // namespace zorel_zorel_lib::account
