#include "quarnet_dravik_sdk/client.h"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "build_settings.h"
#include "http.h"

namespace quarnet_dravik_sdk {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    static std::mutex mu;
    std::lock_guard lock(mu);
    const std::string name = "quarnet_dravik_sdk::client";
    if (auto l = spdlog::get(name)) return l;
    auto def = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    try {
      spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      if (auto other = spdlog::get(name)) return other;
    }
    return l;
  }();
  return *logger;
}

std::string to_body(const nlohmann::ordered_json& j) {
  // Replacing invalid UTF-8 keeps the writer from throwing on odd text.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

DravikClient DravikClient::for_environment(quarnet_network::Environment env, std::string api_key,
                                           std::string api_secret, Headers extra_headers) {
  const std::string_view base = env == quarnet_network::Environment::Dev
                                    ? build_settings::dev_url()
                                    : build_settings::production_url();
  return DravikClient(std::string(base), std::move(api_key), std::move(api_secret),
                      std::move(extra_headers));
}

DravikClient::DravikClient(std::string base_url, std::string api_key, std::string api_secret,
                           Headers extra_headers)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)),
      extra_headers_(std::move(extra_headers)),
      http_(std::make_shared<const http::Client>()) {}

PostRequest DravikClient::with_auth(PostRequest request) const {
  request.headers.emplace_back("X-Dravik-Api-Key", api_key_);
  request.headers.emplace_back("X-Dravik-Api-Secret", api_secret_);
  for (const auto& h : extra_headers_) request.headers.push_back(h);
  return request;
}

PostRequest DravikClient::authed_post(std::string url) const {
  PostRequest r;
  r.url = std::move(url);
  return with_auth(std::move(r));
}

Result<void> DravikClient::insert(std::string_view path, const nlohmann::ordered_json& record) const {
  nlohmann::ordered_json body;
  body["record"] = record;
  PostRequest r;
  r.url = fmt::format("{}/dravik/v1/{}", base_url_, path);
  r.headers.emplace_back("X-Dravik-Api-Key", api_key_);
  r.headers.emplace_back("X-Dravik-Api-Secret", api_secret_);
  r.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : extra_headers_) r.headers.push_back(h);
  r.body = to_body(body);
  return send(r, path, true);
}

Result<void> DravikClient::upsert_document(std::string_view collection,
                                           const nlohmann::ordered_json& doc,
                                           std::optional<std::string_view> key) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (key) body["key"] = std::string(*key);
  body["doc"] = doc;
  PostRequest r = authed_post(fmt::format("{}/dravik/v1/collections/{}", base_url_, collection));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = to_body(body);
  return send(r, collection, false);
}

Result<void> DravikClient::send(const PostRequest& request, std::string_view what,
                                bool is_insert) const {
  const http::Outcome out = http_->post({request.url, request.headers, request.body});
  if (!out.response) return tl::unexpected(DravikError::request(out.error.value_or("no answer")));
  const http::Response& res = *out.response;
  if (res.status >= 200 && res.status <= 299) {
    if (is_insert) {
      log().debug("dravik: {} inserted ok", what);
    } else {
      log().debug("dravik: upserted document into {}", what);
    }
    return {};
  }
  return tl::unexpected(api_error(Answer{res.status, res.content_type, res.body}));
}

DravikError DravikClient::api_error(const Answer& answer) {
  if (!answer.body) return DravikError::api(answer.status, "unreadable response body");
  return DravikError::api(answer.status, http::decode_body(*answer.body, answer.content_type));
}

}  // namespace quarnet_dravik_sdk
