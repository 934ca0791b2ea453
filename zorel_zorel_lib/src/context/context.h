// The generated application context: the shell configuration (names, the one
// window, the security policy), the access-control tables and the web assets
// compiled into the program.
#pragma once

#include <webview/shell.h>

namespace zorel_zorel_lib::context {

inline constexpr const char* kIdentifier = "com.talvane.ZorelZorel";
inline constexpr const char* kProductName = "Zorel";
inline constexpr const char* kVersion = "1.0.0";

// The configured policy, before the shell adds the script hashes.
std::string content_security_policy();

// Builds the context around `assets`. Fails only on an internal error (a
// capability naming an unknown permission).
[[nodiscard]] webview::Result<webview::Context> inner(const webview::AssetTable& assets);

// Runs `inner` on a thread of its own with an 8 MiB stack and waits for it.
// Stops the process with "unable to create thread with 8MiB stack" when the
// thread cannot be made, and with status 101 when the build fails.
webview::Context build_on_context_thread(const webview::AssetTable& assets);

}  // namespace zorel_zorel_lib::context
