// The built-in modules the page may reach through "plugin:<module>|<cmd>".
#include <webview/plugins.h>

#include "plugins/args.h"

namespace webview {

namespace {

class EventModule : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool handle(AppHandle& app, const std::string& cmd, Invocation& inv) override {
    const Json& a = inv.payload;
    if (cmd == "listen") {
      auto event = plugin_args::string(a, "event");
      auto handler = plugin_args::unsigned_int(a, "handler");
      if (!event) return inv.responder.reject(event.error()), true;
      if (!handler) return inv.responder.reject(handler.error()), true;
      inv.responder.resolve(app.events().listen(*event, inv.window_label, *handler));
      return true;
    }
    if (cmd == "unlisten") {
      auto event = plugin_args::string(a, "event");
      auto id = plugin_args::unsigned_int(a, "eventId");
      if (!event) return inv.responder.reject(event.error()), true;
      if (!id) return inv.responder.reject(id.error()), true;
      app.events().unlisten(*event, *id);
      inv.responder.resolve(nullptr);
      return true;
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = plugin_args::string(a, "event");
      if (!event) return inv.responder.reject(event.error()), true;
      Json payload = a.is_object() && a.contains("payload") ? a["payload"] : Json(nullptr);
      if (auto r = app.emit(*event, payload); !r) return inv.responder.reject(r.error()), true;
      inv.responder.resolve(nullptr);
      return true;
    }
    return false;
  }
};

class AppModule : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool handle(AppHandle& app, const std::string& cmd, Invocation& inv) override {
    if (cmd == "version") return inv.responder.resolve(app.info().version), true;
    if (cmd == "name") return inv.responder.resolve(app.info().product_name), true;
    if (cmd == "identifier") return inv.responder.resolve(app.info().identifier), true;
    return false;
  }
};

class PathModule : public Plugin {
 public:
  std::string name() const override { return "path"; }
  bool handle(AppHandle& app, const std::string& cmd, Invocation& inv) override {
    if (cmd != "resolve_directory") return false;
    auto dir = plugin_args::string(inv.payload, "directory");
    if (!dir) return inv.responder.reject(dir.error()), true;
    Result<std::string> path = fail("unknown directory: " + *dir);
    if (*dir == "AppData") path = app.app_data_dir();
    if (*dir == "AppLog") path = app.app_log_dir();
    inv.responder.answer(path.map([](std::string p) { return Json(std::move(p)); }));
    return true;
  }
};

class WindowModule : public Plugin {
 public:
  explicit WindowModule(std::shared_ptr<WindowOps> ops) : ops_(std::move(ops)) {}
  std::string name() const override { return "window"; }
  bool handle(AppHandle& app, const std::string& cmd, Invocation& inv) override {
    static const char* known[] = {"start_dragging", "title",     "is_maximized", "is_minimized", "is_fullscreen",
                                  "is_visible",     "inner_size", "scale_factor", "close",        "set_size",
                                  "set_title",      "minimize",   "maximize",     "unmaximize"};
    bool is_known = false;
    for (const char* k : known) is_known |= cmd == k;
    if (!is_known) return false;
    if (!ops_) return inv.responder.reject("window commands need a window"), true;
    app.run_on_main([ops = ops_, label = inv.window_label, cmd, args = inv.payload, r = inv.responder] {
      r.answer(ops->window_command(label, cmd, args));
    });
    return true;
  }

 private:
  std::shared_ptr<WindowOps> ops_;
};

// Modules with no command of their own in this shell: their default sets are
// empty, but they exist so that the permission identifiers resolve.
class EmptyModule : public Plugin {
 public:
  explicit EmptyModule(std::string n) : name_(std::move(n)) {}
  std::string name() const override { return name_; }
  bool handle(AppHandle&, const std::string&, Invocation&) override { return false; }

 private:
  std::string name_;
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> builtin_modules(std::shared_ptr<WindowOps> window_ops) {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<EventModule>());
  out.push_back(std::make_unique<AppModule>());
  out.push_back(std::make_unique<PathModule>());
  out.push_back(std::make_unique<WindowModule>(std::move(window_ops)));
  for (const char* m : {"image", "menu", "resources", "tray", "webview"}) out.push_back(std::make_unique<EmptyModule>(m));
  return out;
}

}  // namespace webview
