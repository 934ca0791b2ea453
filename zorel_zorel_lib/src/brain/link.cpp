#include "brain/link.h"

#include <algorithm>

#include "account/files.h"
#include "account/scope.h"
#include "net/services.h"

namespace zorel_zorel_lib::brain::cloud {

const char* const CLOUD_MODEL = "zorel-corvath";
const char* const BRAIN_APP = "Zorel Brain";

namespace {

using zorel_cloud_sdk::ZorelError;

constexpr const char* kSetUpFailed = "Talvane couldn't set up the cloud brain. Try again.";

std::string console_failure(const ZorelError& e) {
  return e.kind == ZorelError::Kind::Unauthorized ? "Sign in again, then connect the cloud brain." : kSetUpFailed;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::optional<CloudBrain> load_brain(const webview::AppHandle& app) {
  auto doc = settings::load(app, "cloud_brain.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  CloudBrain b;
  for (auto [key, field] : {std::pair{"org_id", &b.org_id}, {"app_id", &b.app_id}, {"key", &b.key}}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return b;
}

bool status(const webview::AppHandle& app) {
  return settings::load(app, "account.json").has_value() && load_brain(app).has_value();
}

zorel_cloud_sdk::ZorelConsole console(const webview::AppHandle& app,
                                      std::shared_ptr<const zorel_cloud_sdk::HttpClient> http,
                                      const std::string& access_token, std::optional<std::string> org) {
  return zorel_cloud_sdk::ZorelConsole(std::move(http), net::services(app).cloud, std::move(org),
                                       std::make_shared<zorel_cloud_sdk::StaticToken>(access_token));
}

std::optional<std::vector<std::string>> needs_models(const std::optional<std::vector<std::string>>& models) {
  if (!models) return std::nullopt;
  auto out = *models;
  bool added = false;
  for (const char* required : {CLOUD_MODEL}) {
    if (std::find(out.begin(), out.end(), required) == out.end()) {
      out.emplace_back(required);
      added = true;
    }
  }
  if (!added) return std::nullopt;
  return out;
}

webview::Result<bool> link(const webview::AppHandle& app, bool create) {
  auto account = account::signed_in(app);
  if (!account) return webview::fail("Sign in to your Zorel account first.");
  auto http = std::make_shared<zorel_cloud_sdk::HttpClient>();
  http->timeout = std::chrono::seconds(20);

  auto orgs = console(app, http, account->access_token, std::nullopt).list_orgs();
  if (!orgs) return webview::fail(console_failure(orgs.error()));
  std::optional<std::string> org_id;
  for (const auto& o : *orgs) {
    if (o.kind == "personal") {
      org_id = o.id;
      break;
    }
  }
  if (!org_id) return webview::fail("Your Personal org isn't ready yet. Try again.");

  auto org_console = console(app, http, account->access_token, org_id);
  auto apps = org_console.list_apps();
  if (!apps) return webview::fail(console_failure(apps.error()));
  const zorel_cloud_sdk::AppSummary* found = nullptr;
  for (const auto& a : *apps) {
    if (a.created_by_me && !a.id.empty() && a.name == BRAIN_APP) {
      found = &a;
      break;
    }
  }

  std::string app_id;
  std::optional<std::string> key;
  if (found) {
    auto view = org_console.show_app(found->id);
    if (!view) return webview::fail(console_failure(view.error()));
    if (auto models = needs_models(view->cloud_models)) {
      auto patched = org_console.set_cloud_models(found->id, *models);
      if (!patched) return webview::fail(console_failure(patched.error()));
    }
    app_id = found->id;
    key = view->key;
  } else if (!create) {
    return status(app);
  } else {
    auto created = org_console.create_app(BRAIN_APP, {CLOUD_MODEL});
    // An unusable id has been logged by the console client already.
    if (!created) return webview::fail(console_failure(created.error()));
    app_id = created->id;
    if (!blank(created->key)) {
      key = created->key;
    } else {
      auto view = org_console.show_app(app_id);
      if (!view) return webview::fail(console_failure(view.error()));
      key = view->key;
    }
  }
  if (!key || blank(*key)) return webview::fail("Talvane didn't share the brain's key. Try again.");

  nlohmann::ordered_json record;
  record["org_id"] = *org_id;
  record["app_id"] = app_id;
  record["key"] = *key;
  WEBVIEW_TRY(settings::save(app, "cloud_brain.json", record));
  return status(app);
}

void drop_orphan_key(const webview::AppHandle& app) {
  if (settings::load(app, "cloud_brain.json") && !settings::load(app, "account.json"))
    settings::remove(app, "cloud_brain.json");
}

nlohmann::json brain_status(const webview::AppHandle& app) { return nlohmann::json{{"cloud", status(app)}}; }

nlohmann::json brain_disconnect_cloud(const webview::AppHandle& app) {
  settings::remove(app, "cloud_brain.json");
  return brain_status(app);
}

webview::Result<nlohmann::json> brain_link_cloud(const webview::AppHandle& app, bool create) {
  bool linked = WEBVIEW_TRY(link(app, create));
  return nlohmann::json{{"cloud", linked}};
}

}  // namespace zorel_zorel_lib::brain::cloud
