// The shell's built-in modules (application, events, images, menus, paths,
// resources, tray, webview, window) and the plugins the program may add
// (logging, URL opener, haptic feedback), with their permission manifests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include <webview/acl.h>
#include <webview/app.h>

namespace webview {

// Window operations the window module forwards to the toolkit layer; called
// on the main thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Result<Json> window_command(const std::string& label, const std::string& command, const Json& args) = 0;
};

// The nine built-in modules. `window_ops` may be null (no toolkit: window
// commands then fail).
std::vector<std::unique_ptr<Plugin>> builtin_modules(std::shared_ptr<WindowOps> window_ops);

struct LogSettings {
  spdlog::level::level_enum level = spdlog::level::info;
  // Per-target levels, applied in order.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
  bool to_stdout = true;
  bool to_file = true;                   // in the application's log folder
  std::size_t max_file_bytes = 40000;    // then the file is rotated
  std::string file_name;                 // default: "<product name>.log"
};
std::unique_ptr<Plugin> make_log_plugin(LogSettings settings);

std::unique_ptr<Plugin> make_haptics_plugin();

struct OpenerSettings {
  // Links the page would open in a new window (target "_blank", or a click
  // with Ctrl or Shift) with an http, https, mailto or tel address go to the
  // system's default handler instead of the webview.
  bool open_links = false;
  // Hands an address to the system's default handler (the toolkit layer
  // provides it; tests provide their own).
  std::function<Result<void>(const std::string& uri)> launcher;
};
std::unique_ptr<Plugin> make_opener_plugin(OpenerSettings settings);

// Permission manifests of every module and plugin above, for acl::resolve.
std::vector<acl::Manifest> builtin_manifests();

}  // namespace webview
