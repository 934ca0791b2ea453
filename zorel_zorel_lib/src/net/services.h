// Where the maker's services are. Every address is a build setting (a CMake
// cache variable, see zorel_zorel_lib/CMakeLists.txt); an empty one means
// that this build has no such service, and requests to it fail as if it were
// unreachable. Tests manage their own record pointing at loopback servers.
#pragma once

#include <string>

#include <webview/app.h>

namespace zorel_zorel_lib::net {

struct Services {
  std::string account;          // account service origin, no trailing slash
  std::string flags;            // feature-flag service origin, no trailing slash
  std::string update_endpoint;  // URL template with {{target}}, {{arch}}, {{current_version}}
  std::string update_pubkey;    // minisign public key file as base64 text
  std::string bundle_type;      // "appimage", "deb", "rpm" or "unknown"
  std::string cloud;            // cloud console and chat-completions origin, no trailing slash
  std::string jobs;             // cloud-computer job service origin, no trailing slash
};

// The build's settings.
Services build_settings();

// The managed record when there is one, else the build's settings with the
// update endpoint and key taken from the running context's "updater" plugin
// settings.
Services services(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::net
