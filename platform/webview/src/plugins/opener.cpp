// Opens addresses and files with the system's default handler.
#include <webview/plugins.h>

#include "plugins/args.h"

namespace webview {

namespace {

// Sends links that would open a new window to the opener instead.
constexpr const char* kLinkScript = R"JS(
(() => {
  const internals = window.__WEBVIEW_INTERNALS__;
  if (!internals) return;
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    const newWindow = a.target === '_blank' || e.ctrlKey || e.shiftKey || e.metaKey;
    if (!newWindow) return;
    let url;
    try { url = new URL(a.href, window.location.href); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  }, true);
})();
)JS";

bool allowed_by(const std::vector<acl::Value>& values, const std::string& url) {
  for (const auto& v : values)
    if (v.is_object() && v.contains("url") && v["url"].is_string() && acl::glob_match(v["url"].get<std::string>(), url))
      return true;
  return false;
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(OpenerSettings s) : settings_(std::move(s)) {}
  std::string name() const override { return "opener"; }
  std::string init_script() const override { return settings_.open_links ? kLinkScript : ""; }

  bool handle(AppHandle& app, const std::string& cmd, Invocation& inv) override {
    if (cmd == "open_url") {
      auto url = plugin_args::string(inv.payload, "url");
      if (!url) return inv.responder.reject(url.error()), true;
      auto with = plugin_args::optional_string(inv.payload, "with");
      if (!with) return inv.responder.reject(with.error()), true;
      if (*with) return inv.responder.reject("opening with a chosen program is not supported"), true;
      // The global scope of the granted permissions decides which addresses
      // the page may hand to the system.
      auto scope = app.acl().global_scopes.find("opener");
      bool ok = scope != app.acl().global_scopes.end() && allowed_by(scope->second.allow, *url) &&
                !allowed_by(scope->second.deny, *url);
      if (!ok) return inv.responder.reject("Not allowed to open url " + *url), true;
      launch(app, *url, inv.responder);
      return true;
    }
    if (cmd == "open_path") {
      // Never granted to the page by the program's capabilities; kept so the
      // check, not a missing command, is what refuses it.
      return inv.responder.reject("Not allowed to open path"), true;
    }
    if (cmd == "reveal_item_in_dir") {
      auto path = plugin_args::string(inv.payload, "path");
      if (!path) return inv.responder.reject(path.error()), true;
      if (path->empty() || path->front() != '/') return inv.responder.reject("not an absolute path: " + *path), true;
      auto slash = path->find_last_of('/');
      launch(app, file_uri(slash == 0 ? "/" : path->substr(0, slash)), inv.responder);
      return true;
    }
    return false;
  }

 private:
  void launch(AppHandle& app, std::string uri, const Responder& r) {
    if (!settings_.launcher) return r.reject("no handler to open " + uri);
    app.run_on_main([launcher = settings_.launcher, uri = std::move(uri), r] {
      r.answer(launcher(uri).map([] { return Json(nullptr); }));
    });
  }
  OpenerSettings settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin(OpenerSettings settings) {
  return std::make_unique<OpenerPlugin>(std::move(settings));
}

}  // namespace webview
