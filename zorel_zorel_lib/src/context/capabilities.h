// What the page may call of the shell's modules and plugins: the program's
// capabilities, resolved into the access-control tables of the context.
#pragma once

#include <vector>

#include <webview/acl.h>

namespace zorel_zorel_lib::capabilities {

// `default` for the window "main" (core defaults, window dragging, the three
// haptic cues, logging, the opener's defaults); with `with_updater`, also
// `desktop-direct` (the self-update plugin's defaults), which only builds
// carrying the self-update component have.
std::vector<webview::acl::Capability> capabilities(bool with_updater);

// The permissions of the self-update component: an allow and a deny
// permission per command, and a default set allowing all four commands.
webview::acl::Manifest updater_manifest();

// The resolved tables. Fails only when a capability names a permission no
// module or plugin of this build defines.
[[nodiscard]] webview::Result<webview::acl::Tables> resolve(bool with_updater);

}  // namespace zorel_zorel_lib::capabilities
