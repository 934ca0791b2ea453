// The desktop shell: GTK 3 windows with a WebKitGTK view each, the page and
// its assets served from the program over a custom URI scheme, the command
// bridge (script message handler with reply), events, plugins and the setup
// hook. One GTK main thread owns every widget; nothing else touches them.
//
// Page side: the script message handler "bridge" takes {cmd, args}; its
// promise resolves with the command's JSON result and rejects with the
// failure's text (an Error whose message is the text). Events reach the
// page-global function Context::event_function, if set, as fn(event,
// payload). On top of that every page gets `window.__WEBVIEW_INTERNALS__`
// before its own scripts run:
//   invoke(cmd, args = {}) -> Promise   resolves with the command's JSON
//                                       result, rejects with its error value
//                                       (a JSON string for failures)
//   listen(event, handler) -> Promise<unlisten()>   handler(payload)
//   transformCallback(fn, once) -> id, unregisterCallback(id),
//   runCallback(id, data)               the plumbing listen() is built on
// Events arrive through the event module ("plugin:event|listen" with
// {event, handler: <callback id>}); the callback receives {event, id, payload}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <webview/acl.h>
#include <webview/app.h>
#include <webview/assets.h>
#include <webview/plugins.h>

namespace webview {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // path of an embedded asset
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: not set
  int max_width = 0, max_height = 0;  // 0: not set
  bool center = false;                // false: the window manager places it
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool devtools = false;
  bool incognito = false;  // no stored web data (local storage) on disk
};

struct RgbaIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
};

// Security settings besides the policy itself.
struct SecurityConfig {
  std::optional<std::string> dev_csp;       // not set: development builds use `csp` too
  bool freeze_prototype = false;            // freezing the page's object prototypes
  bool allow_csp_changes = true;            // the shell adds the stored hashes to the policy
  bool asset_protocol = false;              // serving local files to the page by file path
  std::vector<std::string> asset_scope;     // paths it may serve
  std::string pattern = "direct";           // the page talks to the bridge with no isolation frame
  std::vector<std::string> capabilities;    // capability identifiers, in the configured order
};

// Where development tooling finds the page (not used by the program itself).
struct BuildPaths {
  std::string dev_url;        // development server
  std::string frontend_dist;  // built web interface, relative to the shell project
};

// The packaging section; only the packaging tools read it.
struct BundleConfig {
  bool active = false;
  std::vector<std::string> icons;  // icon files, relative to the shell project
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;  // without their "-" / "+"
};

// The program's package description.
struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Everything the shell runs with, fixed when the program is built.
struct Context {
  AppInfo info;
  SecurityConfig security;
  BuildPaths build;
  BundleConfig bundle;
  PackageInfo package;
  // Application-level switches: a global script object with the shell's API
  // in the page, the macOS private window API, registering the identifier as
  // the toolkit's application id.
  bool global_api_object = false;
  bool macos_private_api = false;
  bool register_app_id = false;
  std::vector<WindowConfig> windows;
  std::string csp;               // directives joined by "; "
  std::string scheme = "app";    // custom URI scheme of the embedded assets
  const AssetTable* assets = nullptr;
  acl::Tables acl;
  // Settings of the plugins by plugin name ("updater": {"endpoints", "pubkey"}).
  Json plugin_config = Json::object();
  RgbaIcon icon;  // default window icon
  // Page-global function that receives every event as fn(event, payload);
  // empty: events go only to listeners registered through the event module.
  std::string event_function;
};

// Runs the page from `url` of the embedded assets, e.g. "app://localhost/index.html".
std::string asset_url(const Context& ctx, const std::string& path);

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p);
  // Called once on the main thread after the windows exist; an error stops
  // the run with "error encountered during setup hook: <text>".
  Builder& setup(std::function<Result<void>(AppHandle&)> hook);
  Builder& invoke_handler(CommandHandler handler);
  Builder& runtime_workers(std::size_t n);
  // Called when a window's page has finished loading (tests and benchmarks).
  Builder& on_page_load(std::function<void(AppHandle&, const std::string& label)> fn);

  // Opens the display, builds the application and runs the event loop until
  // the last window closes. Fails with one line when there is no display or
  // the setup hook fails.
  [[nodiscard]] Result<void> run(Context context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<Result<void>(AppHandle&)> setup_;
  CommandHandler handler_;
  std::size_t workers_ = 8;
  std::function<void(AppHandle&, const std::string&)> on_page_load_;
};

// Hands an address to the desktop's default handler (a browser, a mail
// program). Call on the main thread.
[[nodiscard]] Result<void> open_with_system(const std::string& uri);

// Ends the event loop (from any thread); `run` then returns.
void quit();

// Replaces the running process with a fresh start of the same program and
// arguments. Returns only on failure.
[[nodiscard]] Result<void> restart();

}  // namespace webview
