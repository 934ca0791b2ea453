#include "context/capabilities.h"

#include <webview/plugins.h>

namespace zorel_zorel_lib::capabilities {

std::vector<webview::acl::Capability> capabilities(bool with_updater) {
  using webview::acl::Capability;
  using webview::acl::Platform;
  std::vector<Capability> out;
  Capability def;
  def.id = "default";
  def.description = "What the main window's page may use of the shell";
  def.local = true;
  def.windows = {"main"};
  def.permissions = {"core:default",
                     "core:window:allow-start-dragging",
                     "haptics:allow-impact-feedback",
                     "haptics:allow-notification-feedback",
                     "haptics:allow-selection-feedback",
                     "log:default",
                     "opener:default"};
  out.push_back(def);
  if (with_updater) {
    Capability direct;
    direct.id = "desktop-direct";
    direct.description =
        "Self-update on the direct downloads. Inline here, not in capabilities/, because the updater plugin exists "
        "only with the \"direct\" feature and a capability file naming its permission would break every other build.";
    direct.local = true;
    direct.windows = {"main"};
    direct.permissions = {"updater:default"};
    direct.platforms = std::vector{Platform::MacOS, Platform::Windows, Platform::Linux};
    out.push_back(direct);
  }
  return out;
}

webview::acl::Manifest updater_manifest() {
  webview::acl::Manifest m;
  m.key = "updater";
  webview::acl::PermissionSet set{"default", "Check for, download and install signed updates", {}};
  for (std::string command : {"check", "download", "install", "download_and_install"}) {
    std::string name = command;
    for (char& c : name)
      if (c == '_') c = '-';
    m.permissions["allow-" + name] = webview::acl::Permission{"allow-" + name, {command}, {}, {}, {}};
    m.permissions["deny-" + name] = webview::acl::Permission{"deny-" + name, {}, {command}, {}, {}};
    set.permissions.push_back("allow-" + name);
  }
  m.default_set = std::move(set);
  return m;
}

webview::Result<webview::acl::Tables> resolve(bool with_updater) {
  auto manifests = webview::builtin_manifests();
  if (with_updater) manifests.push_back(updater_manifest());
  return webview::acl::resolve(capabilities(with_updater), manifests, webview::acl::Platform::Linux);
}

}  // namespace zorel_zorel_lib::capabilities
