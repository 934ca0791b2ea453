// Client of the maker's cloud console API: the account's organisations and
// the apps of the organisation it works in.
//
// Every operation blocks the calling thread until the console answers (or
// the HTTP client's time limits end the exchange); several may run at once
// on one console from any threads. The bearer token never reaches the log,
// and neither does the text of a successful reply (it may hold app keys).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <zorel_cloud_sdk/auth.h>
#include <zorel_cloud_sdk/console_error.h>
#include <zorel_cloud_sdk/http.h>
#include <zorel_cloud_sdk/types.h>

namespace zorel_cloud_sdk {

template <class T>
using ConsoleResult = tl::expected<T, ZorelError>;

// The HTTP client the console sends through: the caller chooses its time
// limits (the console adds none of its own).
struct HttpClient {
  std::chrono::milliseconds timeout{30'000};
  std::string user_agent = "zorel-zorel/1";
};

// Whether `text` may stand as one segment of a request path: 1 to 128 ASCII
// letters, digits, '-', '.' or '_'.
[[nodiscard]] bool is_path_safe(std::string_view text);

class ZorelConsole {
 public:
  // No network work; cannot fail. `base_url` is an origin without a path
  // (trailing slashes are dropped when URLs are formed).
  ZorelConsole(std::shared_ptr<const HttpClient> http, std::string base_url, std::optional<std::string> org,
               std::shared_ptr<TokenSource> tokens);

  [[nodiscard]] ConsoleResult<std::vector<Org>> list_orgs() const;
  [[nodiscard]] ConsoleResult<std::vector<AppSummary>> list_apps() const;
  [[nodiscard]] ConsoleResult<AppView> show_app(const std::string& app) const;
  [[nodiscard]] ConsoleResult<CreatedApp> create_app(const std::string& name,
                                                     const std::vector<std::string>& models) const;
  [[nodiscard]] ConsoleResult<void> set_cloud_models(const std::string& app,
                                                     const std::vector<std::string>& models) const;

  // The single request routine: the reply text of a 2xx reply.
  [[nodiscard]] ConsoleResult<std::string> request_text(const std::string& method, const std::string& path,
                                                        const std::optional<std::string>& body) const;
  // The organisation worked in, resolved once per console.
  [[nodiscard]] ConsoleResult<std::string> org() const;
  [[nodiscard]] ConsoleResult<std::string> apps_path(const std::optional<std::string>& app,
                                                     std::string_view suffix) const;

 private:
  template <class T>
  ConsoleResult<T> request(const std::string& method, const std::string& path,
                           const std::optional<std::string>& body) const;

  std::shared_ptr<const HttpClient> http_;
  std::string base_url_;
  std::optional<std::string> preset_org_;
  std::shared_ptr<TokenSource> tokens_;
  // The organisation cache: filled at most once; the mutex is its one permit,
  // so a single resolution runs while other callers wait.
  mutable std::mutex org_permit_;
  mutable std::mutex org_mu_;
  mutable std::optional<std::string> org_;
};

}  // namespace zorel_cloud_sdk
