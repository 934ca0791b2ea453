#include "net/services.h"

#ifndef ZOREL_ACCOUNT_SERVICE
#define ZOREL_ACCOUNT_SERVICE ""
#endif
#ifndef ZOREL_FLAG_SERVICE
#define ZOREL_FLAG_SERVICE ""
#endif
#ifndef ZOREL_UPDATE_ENDPOINT
#define ZOREL_UPDATE_ENDPOINT ""
#endif
#ifndef ZOREL_UPDATE_PUBKEY
#define ZOREL_UPDATE_PUBKEY ""
#endif
#ifndef ZOREL_CLOUD_SERVICE
#define ZOREL_CLOUD_SERVICE ""
#endif
#ifndef ZOREL_JOB_SERVICE
#define ZOREL_JOB_SERVICE ""
#endif
#ifndef ZOREL_BUNDLE_TYPE
#define ZOREL_BUNDLE_TYPE "unknown"
#endif

namespace zorel_zorel_lib::net {

namespace {

std::string origin(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Services build_settings() {
  return {origin(ZOREL_ACCOUNT_SERVICE), origin(ZOREL_FLAG_SERVICE), ZOREL_UPDATE_ENDPOINT, ZOREL_UPDATE_PUBKEY,
          ZOREL_BUNDLE_TYPE, origin(ZOREL_CLOUD_SERVICE), origin(ZOREL_JOB_SERVICE)};
}

Services services(const webview::AppHandle& app) {
  if (auto s = app.state<Services>()) return *s;
  Services s = build_settings();
  // The self-update component takes its endpoint and key from the generated
  // context the program runs with; a context without updater settings means
  // a build without self-update.
  s.update_endpoint.clear();
  s.update_pubkey.clear();
  const webview::Json& plugins = app.plugin_config();
  auto updater = plugins.find("updater");
  if (updater != plugins.end() && updater->is_object()) {
    auto endpoints = updater->find("endpoints");
    if (endpoints != updater->end() && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string())
      s.update_endpoint = endpoints->front().get<std::string>();
    auto key = updater->find("pubkey");
    if (key != updater->end() && key->is_string()) s.update_pubkey = key->get<std::string>();
  }
  return s;
}

}  // namespace zorel_zorel_lib::net
