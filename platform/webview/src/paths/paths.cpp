#include <cstdlib>
#include <string>

#include <webview/app.h>

namespace webview {

namespace {

// $XDG_DATA_HOME when it is an absolute path (the base-directory rules ignore
// relative ones), else $HOME/.local/share.
Result<std::string> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return fail("unknown path: no data folder (neither XDG_DATA_HOME nor HOME is set)");
}

}  // namespace

Result<std::string> AppHandle::app_data_dir() const {
  auto base = WEBVIEW_TRY(data_home());
  if (info().identifier.empty()) return fail("unknown path: the application has no identifier");
  return base + "/" + info().identifier;
}

Result<std::string> AppHandle::app_log_dir() const {
  return WEBVIEW_TRY(app_data_dir()) + "/logs";
}

}  // namespace webview
