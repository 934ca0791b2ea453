// The link between the signed-in account and the cloud brain: the console
// app "Zorel Brain" whose key the cloud answers authenticate with, stored as
// cloud_brain.json at the data root. Linked state is read from the files at
// every call, never cached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <webview/app.h>
#include <webview/result.h>
#include <zorel_cloud_sdk/console.h>

namespace zorel_zorel_lib::brain::cloud {

extern const char* const CLOUD_MODEL;  // "zorel-corvath"
extern const char* const BRAIN_APP;    // "Zorel Brain"

// The record of cloud_brain.json. The key is a secret: never logged or shown.
struct CloudBrain {
  std::string org_id, app_id, key;
};
std::optional<CloudBrain> load_brain(const webview::AppHandle& app);

// Finds (or, with `create`, creates) the app, makes sure it lists the cloud
// model and stores its binding. Blocks on the console; run it on the async
// runtime. The result is `status` afterwards, or a user-facing text.
[[nodiscard]] webview::Result<bool> link(const webview::AppHandle& app, bool create);
// True when both account.json and cloud_brain.json load.
bool status(const webview::AppHandle& app);
// A console on the cloud origin with the account's access token.
zorel_cloud_sdk::ZorelConsole console(const webview::AppHandle& app,
                                      std::shared_ptr<const zorel_cloud_sdk::HttpClient> http,
                                      const std::string& access_token, std::optional<std::string> org);
// The app's model list extended by the missing required models, or nothing
// when no change is needed (or the app has no list).
std::optional<std::vector<std::string>> needs_models(const std::optional<std::vector<std::string>>& models);
// At start-up: a brain file without an account file is removed.
void drop_orphan_key(const webview::AppHandle& app);

// The commands; each answers {"cloud": linked}.
nlohmann::json brain_status(const webview::AppHandle& app);
nlohmann::json brain_disconnect_cloud(const webview::AppHandle& app);
[[nodiscard]] webview::Result<nlohmann::json> brain_link_cloud(const webview::AppHandle& app, bool create);

}  // namespace zorel_zorel_lib::brain::cloud
