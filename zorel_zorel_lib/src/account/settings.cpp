#include "account/settings.h"

#include "account/scope.h"

namespace zorel_zorel_lib::settings {

Result<fs::path> scoped_path(const webview::AppHandle& app, const std::string& name) {
  fs::path scope = account::scope_dir(app);
  WEBVIEW_TRY(create_folder(scope));
  return scope / name;
}

std::optional<Settings> decode_settings(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  Settings s;
  auto it = document.find("cloudMemory");
  if (it != document.end()) {
    if (!it->is_boolean()) return std::nullopt;
    s.cloud_memory = it->get<bool>();
  }
  return s;
}

OrderedJson encode_settings(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["cloudMemory"] = s.cloud_memory;
  return j;
}

Settings current(const webview::AppHandle& app) {
  auto p = scoped_path(app, "settings.json");
  if (!p) return {};
  auto text = read_text(*p);
  if (!text) return {};
  auto doc = parse_document(*text);
  if (!doc) return {};
  return decode_settings(*doc).value_or(Settings{});
}

Result<void> save_settings(const webview::AppHandle& app, const Settings& s) {
  fs::path p = WEBVIEW_TRY(scoped_path(app, "settings.json"));
  return write(p, encode_settings(s));
}

webview::Json settings_view(const Settings& s) { return webview::Json{{"cloudMemory", s.cloud_memory}}; }

}  // namespace zorel_zorel_lib::settings
