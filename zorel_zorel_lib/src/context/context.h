// The generated application context: the shell configuration (names, the one
// window, the security policy), the access-control tables and the web assets
// compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webview/shell.h>

namespace zorel_zorel_lib::context {

inline constexpr const char* kIdentifier = "com.talvane.ZorelZorel";
inline constexpr const char* kProductName = "Zorel";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kAuthors = "Talvane";
inline constexpr const char* kDescription =
    "Zorel-zorel: a private assistant that answers on the device and hands bigger jobs to an Zorel mirror";
inline constexpr const char* kPackageName = "zorel-zorel";
// Path of the update endpoint on the maker's site (ZOREL_UPDATE_ENDPOINT is
// the whole address); the self-update component fills in the placeholders.
inline constexpr const char* kUpdatePath = "/api/zorel-zorel/update/{{target}}/{{arch}}/{{current_version}}";

// The configured policy, before the shell adds the script hashes.
std::string content_security_policy();

// The self-update settings of a build: one endpoint and the public key of
// the update signatures (base64 of a minisign public key file).
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
};

// The build's own update settings (ZOREL_UPDATE_ENDPOINT, ZOREL_UPDATE_PUBKEY);
// none when either is empty: such a build carries no self-update component.
std::optional<UpdaterSettings> build_updater_settings();

// "1.2.3", "1.2.3-rc.1+build.5"; nothing for anything else.
std::optional<webview::SemVer> parse_semver(std::string_view text);

// Builds the context around `assets`, with the self-update settings when the
// build has them. Fails only on an internal error (a capability naming an
// unknown permission, a version that is no semantic version).
[[nodiscard]] webview::Result<webview::Context> inner(const webview::AssetTable& assets,
                                                      const std::optional<UpdaterSettings>& updater);
[[nodiscard]] webview::Result<webview::Context> inner(const webview::AssetTable& assets);

// Runs `inner` on a thread of its own with an 8 MiB stack and waits for it.
// Stops the process with "unable to create thread with 8MiB stack" when the
// thread cannot be made, and with status 101 when the build fails.
webview::Context build_on_context_thread(const webview::AssetTable& assets);

}  // namespace zorel_zorel_lib::context
