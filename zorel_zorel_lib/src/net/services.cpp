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
  return build_settings();
}

}  // namespace zorel_zorel_lib::net
