#include <zorel_cloud_sdk/console.h>

#include <nlohmann/json.hpp>
#include <webview/log.h>

namespace zorel_cloud_sdk {

namespace {

auto log() { return webview::logger("zorel_cloud_sdk::console"); }

tl::unexpected<ZorelError> fail(ZorelError e) { return tl::unexpected<ZorelError>(e); }

std::string models_array(const std::vector<std::string>& models) {
  return nlohmann::json(models).dump();
}

}  // namespace

std::string ZorelError::message() const {
  switch (kind) {
    case Kind::NotFound: return "not found";
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Failed: break;
  }
  return status ? "failed with status " + std::to_string(*status) : "failed";
}

bool is_path_safe(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

ZorelConsole::ZorelConsole(std::shared_ptr<const HttpClient> http, std::string base_url,
                           std::optional<std::string> org, std::shared_ptr<TokenSource> tokens)
    : http_(std::move(http)), base_url_(std::move(base_url)), preset_org_(std::move(org)), tokens_(std::move(tokens)) {}

ConsoleResult<std::string> ZorelConsole::request_text(const std::string& method, const std::string& path,
                                                      const std::optional<std::string>& body) const {
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + path;
  std::optional<std::string> refused;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = tokens_->token(refused);
    if (!token) return fail(token.error());
    http::Request req;
    req.method = method;
    req.url = url;
    // The header never reaches a log or an error text of the HTTP layer.
    req.headers.push_back("Authorization: Bearer " + *token);
    if (body) {
      req.headers.push_back("Content-Type: application/json");
      req.body = *body;
    }
    if (http_) {
      req.timeout = http_->timeout;
      req.user_agent = http_->user_agent;
    }
    auto reply = http::send(req);
    if (!reply) {
      log()->error("zorel_cloud_sdk: {} {} failed to send: {}", method, path, reply.error());
      return fail(ZorelError::failed());
    }
    if (reply->status == 401) {
      if (attempt == 0) {
        log()->info("zorel_cloud_sdk: the console refused the cached token; refreshing");
        refused = std::move(*token);
        continue;
      }
      return fail(ZorelError::unauthorized());
    }
    if (reply->success()) return std::move(reply->body);
    if (reply->status == 404) return fail(ZorelError::not_found());
    log()->error("zorel_cloud_sdk: {} {} answered {}: {}", method, path, reply->status_text(), reply->body);
    return fail(ZorelError::failed(static_cast<std::uint16_t>(reply->status)));
  }
  return fail(ZorelError::unauthorized());
}

template <class T>
ConsoleResult<T> ZorelConsole::request(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& body) const {
  auto text = request_text(method, path, body);
  if (!text) return fail(text.error());
  auto value = decode<T>(*text);
  if (!value) {
    log()->error("zorel_cloud_sdk: {} {} returned unreadable JSON: {}", method, path, value.error());
    return fail(ZorelError::failed());
  }
  return std::move(*value);
}

ConsoleResult<std::string> ZorelConsole::org() const {
  {
    std::lock_guard lock(org_mu_);
    if (org_) return *org_;
  }
  std::lock_guard permit(org_permit_);
  {
    std::lock_guard lock(org_mu_);
    if (org_) return *org_;  // the resolution we waited for succeeded
  }
  std::string id;
  if (preset_org_) {
    id = *preset_org_;
  } else {
    auto orgs = list_orgs();
    if (!orgs) return fail(orgs.error());
    const Org* chosen = nullptr;
    for (const auto& o : *orgs) {
      if (o.role == "owner" && o.kind != "personal") {
        chosen = &o;
        break;
      }
    }
    if (!chosen) {
      for (const auto& o : *orgs) {
        if (o.role == "owner") {
          chosen = &o;
          break;
        }
      }
    }
    if (!chosen) {
      log()->error("zorel_cloud_sdk: the account owns no organization");
      return fail(ZorelError::failed());
    }
    id = chosen->id;
  }
  std::lock_guard lock(org_mu_);
  org_ = id;
  return id;
}

ConsoleResult<std::string> ZorelConsole::apps_path(const std::optional<std::string>& app,
                                                   std::string_view suffix) const {
  auto org_id = org();
  if (!org_id) return fail(org_id.error());
  if (!is_path_safe(*org_id)) return fail(ZorelError::failed());
  if (!app) return "/console/v1/orgs/" + *org_id + "/apps";
  if (!is_path_safe(*app)) return fail(ZorelError::failed());
  return "/console/v1/orgs/" + *org_id + "/apps/" + *app + std::string(suffix);
}

ConsoleResult<std::vector<Org>> ZorelConsole::list_orgs() const {
  return request<std::vector<Org>>("GET", "/console/v1/orgs", std::nullopt);
}

ConsoleResult<std::vector<AppSummary>> ZorelConsole::list_apps() const {
  auto path = apps_path(std::nullopt, "");
  if (!path) return fail(path.error());
  return request<std::vector<AppSummary>>("GET", *path, std::nullopt);
}

ConsoleResult<AppView> ZorelConsole::show_app(const std::string& app) const {
  auto path = apps_path(app, "");
  if (!path) return fail(path.error());
  return request<AppView>("GET", *path, std::nullopt);
}

ConsoleResult<CreatedApp> ZorelConsole::create_app(const std::string& name,
                                                   const std::vector<std::string>& models) const {
  std::string body = "{\"name\":" + nlohmann::json(name).dump() + ",\"cloud_models\":" + models_array(models) + "}";
  auto path = apps_path(std::nullopt, "");
  if (!path) return fail(path.error());
  auto created = request<CreatedApp>("POST", *path, body);
  if (!created) return created;
  if (!is_path_safe(created->id)) {
    log()->error("zorel_cloud_sdk: the console created an app without a usable id");
    return fail(ZorelError::failed());
  }
  return created;
}

ConsoleResult<void> ZorelConsole::set_cloud_models(const std::string& app,
                                                   const std::vector<std::string>& models) const {
  auto path = apps_path(app, "");
  if (!path) return fail(path.error());
  auto text = request_text("PATCH", *path, "{\"cloud_models\":" + models_array(models) + "}");
  if (!text) return fail(text.error());
  return {};
}

}  // namespace zorel_cloud_sdk
