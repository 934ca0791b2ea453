// Permission manifests of the built-in modules and plugins. Every command has
// an "allow-" and a "deny-" permission; a default set lists what a page gets
// from "<module>:default".
#include <webview/plugins.h>

#include <algorithm>

namespace webview {

namespace {

std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

acl::Manifest manifest(std::string key, const std::vector<std::string>& commands,
                       std::optional<std::vector<std::string>> default_commands) {
  acl::Manifest m;
  m.key = std::move(key);
  for (const auto& c : commands) {
    m.permissions["allow-" + kebab(c)] = acl::Permission{"allow-" + kebab(c), {c}, {}, {}, {}};
    m.permissions["deny-" + kebab(c)] = acl::Permission{"deny-" + kebab(c), {}, {c}, {}, {}};
  }
  if (default_commands) {
    acl::PermissionSet set{"default", "Default permissions of " + m.key, {}};
    for (const auto& c : *default_commands) set.permissions.push_back("allow-" + kebab(c));
    m.default_set = std::move(set);
  }
  return m;
}

}  // namespace

std::vector<acl::Manifest> builtin_manifests() {
  std::vector<acl::Manifest> out;
  out.push_back(manifest("core:event", {"listen", "unlisten", "emit", "emit_to"},
                         std::vector<std::string>{"listen", "unlisten", "emit", "emit_to"}));
  out.push_back(manifest("core:app", {"version", "name", "identifier"},
                         std::vector<std::string>{"version", "name", "identifier"}));
  out.push_back(manifest("core:path", {"resolve_directory"}, std::vector<std::string>{"resolve_directory"}));
  // Reading the window's state is harmless; changing it from the page is not
  // in the default set.
  out.push_back(manifest("core:window",
                         {"start_dragging", "title", "is_maximized", "is_minimized", "is_fullscreen", "is_visible",
                          "inner_size", "scale_factor", "close", "set_size", "set_title", "minimize", "maximize",
                          "unmaximize"},
                         std::vector<std::string>{"title", "is_maximized", "is_minimized", "is_fullscreen",
                                                  "is_visible", "inner_size", "scale_factor"}));
  for (const char* m : {"core:image", "core:menu", "core:resources", "core:tray", "core:webview"})
    out.push_back(manifest(m, {}, std::vector<std::string>{}));

  acl::Manifest core;
  core.key = "core";
  core.default_set = acl::PermissionSet{
      "default",
      "Default permissions of every built-in module",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  out.push_back(std::move(core));

  // The haptics plugin has no default set: its permissions are granted one by one.
  out.push_back(manifest("haptics", {"impact_feedback", "notification_feedback", "selection_feedback", "vibrate"},
                         std::nullopt));
  out.push_back(manifest("log", {"log"}, std::vector<std::string>{"log"}));

  acl::Manifest opener = manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"}, std::nullopt);
  std::vector<acl::Value> urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(acl::Value{{"url", u}});
  opener.permissions["allow-default-urls"] = acl::Permission{"allow-default-urls", {}, {}, urls, std::nullopt};
  opener.default_set =
      acl::PermissionSet{"default", "Open web and mail links and show files in their folder",
                         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}};
  out.push_back(std::move(opener));
  return out;
}

}  // namespace webview
