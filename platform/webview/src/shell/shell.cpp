#include <webview/shell.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <webview/gobject_ptr.h>
#include <webview/log.h>
#include <spdlog/spdlog.h>

#include <webview/task_pool.h>

#include "shell/bridge_script.h"

namespace webview {

namespace {

// Runs closures on the GTK main thread: directly when already there,
// otherwise through the default main context.
class GtkMainThread : public MainThread {
 public:
  void post(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

void on_main(std::function<void()> fn) { GtkMainThread().post(std::move(fn)); }

// The page's pending call: the reply handle and the script context its value
// must be made in. Released on the main thread, and answered with a failure
// if the command dropped it without an answer.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  bool answered = false;

  void answer(const Result<Json>& r) {
    if (answered) return;
    answered = true;
    // Success resolves the page's promise with the result; a failure rejects
    // it with the failure's text.
    if (!r) {
      webkit_script_message_reply_return_error_message(reply, r.error().c_str());
      return;
    }
    std::string text = to_json_text(*r);
    GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context.get(), text.c_str()));
    if (value)
      webkit_script_message_reply_return_value(reply, value.get());
    else
      webkit_script_message_reply_return_error_message(reply, "the answer could not be read");
  }
  ~PendingReply() {
    if (!answered) answer(fail("the command ended without an answer"));
    webkit_script_message_reply_unref(reply);
  }
};

struct ShellWindow {
  WindowConfig config;
  GtkWidget* window = nullptr;     // owned by GTK (destroyed on close)
  WebKitWebView* view = nullptr;   // child of window
  GObjectPtr<WebKitUserContentManager> content;
};

class Shell : public ScriptRunner, public WindowOps, public std::enable_shared_from_this<Shell> {
 public:
  Shell(Context ctx) : ctx_(std::move(ctx)), server_(*ctx_.assets, ctx_.csp) {}

  void run_script(const std::string& label, std::string script) override {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second.view) return;
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void run_script_all(std::string script) override {
    for (auto& [label, w] : windows_)
      if (w.view)
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  }

  Result<Json> window_command(const std::string& label, const std::string& cmd, const Json& args) override;

  Result<void> create_window(const WindowConfig& wc);

  Context ctx_;
  AssetServer server_;
  std::map<std::string, ShellWindow> windows_;
  std::shared_ptr<AppCore> core_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::string init_scripts_;
  std::function<void(AppHandle&, const std::string&)> on_page_load_;
  int open_windows_ = 0;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = shell->server_.serve(path ? path : "/");
  if (!r) {
    GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, r.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(r->body));
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), r->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!r->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r->csp.c_str());
  soup_message_headers_append(headers, "Content-Type", r->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct MessageTarget {
  Shell* shell;
  std::string label;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  Shell* shell = target->shell;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  Invocation inv;
  inv.window_label = target->label;
  auto it = shell->windows_.find(target->label);
  const char* uri = it != shell->windows_.end() && it->second.view ? webkit_web_view_get_uri(it->second.view) : nullptr;
  inv.url = uri ? uri : "";
  inv.local = inv.url.rfind(shell->ctx_.scheme + "://", 0) == 0;
  // Answers may come from any thread; the reply objects live on the main
  // thread, and so does the last reference to them.
  inv.responder = Responder([pending](Result<Json> r) mutable {
    on_main([pending = std::move(pending), r = std::move(r)]() mutable { pending->answer(r); });
  });

  GCharPtr json(jsc_value_to_json(value, 0));
  Json message = json ? Json::parse(json.get(), nullptr, false) : Json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    inv.responder.reject("invalid message: expected {cmd, args}");
    return TRUE;
  }
  inv.command = message["cmd"].get<std::string>();
  auto args = message.find("args");
  inv.payload = args == message.end() ? Json::object() : std::move(*args);
  AppHandle app(shell->core_);
  dispatch(app, std::move(inv));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // New windows never open inside the program; the opener plugin's link
  // script hands such links to the system instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

Result<void> Shell::create_window(const WindowConfig& wc) {
  ShellWindow w;
  w.config = wc;
  w.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Only the program's own pages get the bridge.
  std::string own = ctx_.scheme + "://*/*";
  const char* allow[] = {own.c_str(), nullptr};
  std::string script = std::string(kBridgeScript) + init_scripts_;
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.content.get(), user_script);
  webkit_user_script_unref(user_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), "bridge", nullptr))
    return fail("the command bridge could not be registered");
  auto* target = new MessageTarget{this, wc.label};
  g_signal_connect_data(w.content.get(), "script-message-with-reply-received::bridge", G_CALLBACK(on_message), target,
                        [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags(0));

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (wc.max_width > 0 || wc.max_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    geometry.max_width = wc.max_width > 0 ? wc.max_width : G_MAXSHORT;
    geometry.max_height = wc.max_height > 0 ? wc.max_height : G_MAXSHORT;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (wc.center) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(w.window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w.window), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(w.window), wc.closable);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), wc.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(w.window), wc.focus);
  if (ctx_.icon.width > 0 &&
      ctx_.icon.rgba.size() == static_cast<size_t>(ctx_.icon.width) * static_cast<size_t>(ctx_.icon.height) * 4) {
    GBytesPtr pixels(g_bytes_new(ctx_.icon.rgba.data(), ctx_.icon.rgba.size()));
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon.width, ctx_.icon.height, ctx_.icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(w.window), pixbuf.get());
  }

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                        "user-content-manager", w.content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, wc.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are small documents served from memory. Setting up GL in the
  // web process for composited rendering sits on the path to the first
  // painted page (about 150 to 250 ms of start-up with software GL), and
  // software rendering keeps up with such a page.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  auto* load_target = new MessageTarget{this, wc.label};
  g_signal_connect_data(
      w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* t = static_cast<MessageTarget*>(data);
        AppHandle app(t->shell->core_);
        // A new document has no listeners yet: forget the old page's.
        if (event == WEBKIT_LOAD_COMMITTED) app.events().forget_window(t->label);
        if (event == WEBKIT_LOAD_FINISHED && t->shell->on_page_load_) t->shell->on_page_load_(app, t->label);
      }),
      load_target, [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags(0));

  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  auto* close_target = new MessageTarget{this, wc.label};
  g_signal_connect_data(
      w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* t = static_cast<MessageTarget*>(data);
        auto it = t->shell->windows_.find(t->label);
        if (it != t->shell->windows_.end()) {
          it->second.view = nullptr;
          it->second.window = nullptr;
        }
        AppHandle(t->shell->core_).events().forget_window(t->label);
        if (--t->shell->open_windows_ == 0 && gtk_main_level() > 0) gtk_main_quit();
      }),
      close_target, [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags(0));

  std::string url = asset_url(ctx_, wc.url);
  webkit_web_view_load_uri(w.view, url.c_str());
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(w.window));
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w.window));
  if (wc.visible) gtk_widget_show_all(w.window);
  ++open_windows_;
  windows_[wc.label] = std::move(w);
  return {};
}

Result<Json> Shell::window_command(const std::string& label, const std::string& cmd, const Json& args) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.window) return fail("window not found: " + label);
  GtkWindow* win = GTK_WINDOW(it->second.window);
  GdkWindow* gdk = gtk_widget_get_window(it->second.window);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (cmd == "title") return Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (cmd == "is_maximized") return Json(bool(gtk_window_is_maximized(win)));
  if (cmd == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (cmd == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (cmd == "is_visible") return Json(bool(gtk_widget_get_visible(it->second.window)));
  if (cmd == "scale_factor") return Json(gtk_widget_get_scale_factor(it->second.window));
  if (cmd == "inner_size") {
    int scale = gtk_widget_get_scale_factor(it->second.window);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(it->second.view), &a);
    return Json{{"width", a.width * scale}, {"height", a.height * scale}};
  }
  if (cmd == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(it->second.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
  }
  if (cmd == "close") return gtk_window_close(win), Json(nullptr);
  if (cmd == "minimize") return gtk_window_iconify(win), Json(nullptr);
  if (cmd == "maximize") return gtk_window_maximize(win), Json(nullptr);
  if (cmd == "unmaximize") return gtk_window_unmaximize(win), Json(nullptr);
  if (cmd == "set_title") {
    if (!args.is_object() || !args.contains("title") || !args["title"].is_string()) return fail("missing required key title");
    gtk_window_set_title(win, args["title"].get<std::string>().c_str());
    return Json(nullptr);
  }
  if (cmd == "set_size") {
    if (!args.is_object() || !args.contains("width") || !args.contains("height") || !args["width"].is_number_integer() ||
        !args["height"].is_number_integer())
      return fail("missing required keys width and height");
    gtk_window_resize(win, args["width"].get<int>(), args["height"].get<int>());
    return Json(nullptr);
  }
  return fail("unknown window command " + cmd);
}

}  // namespace

Result<void> open_with_system(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    GErrorPtr err(raw);
    return fail(err ? std::string(err->message) : "cannot open " + uri);
  }
  return {};
}

std::string asset_url(const Context& ctx, const std::string& path) {
  std::string p = path;
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return ctx.scheme + "://localhost" + p;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(std::function<Result<void>(AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::runtime_workers(std::size_t n) {
  workers_ = n;
  return *this;
}
Builder& Builder::on_page_load(std::function<void(AppHandle&, const std::string&)> fn) {
  on_page_load_ = std::move(fn);
  return *this;
}

Result<void> Builder::run(Context context) {
  if (!context.assets) return fail("the application has no embedded assets");
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open a display (no window system: is DISPLAY set?)");
  g_set_prgname(context.info.identifier.c_str());

  auto shell = std::make_shared<Shell>(std::move(context));
  auto core = std::make_shared<AppCore>();
  core->info = shell->ctx_.info;
  core->acl = shell->ctx_.acl;
  core->plugin_config = shell->ctx_.plugin_config;
  core->handler = handler_;
  core->main = std::make_shared<GtkMainThread>();
  core->scripts = shell;
  core->runtime_workers = workers_;
  core->event_function = shell->ctx_.event_function;
  for (auto& p : builtin_modules(shell)) core->plugins[p->name()] = std::move(p);
  for (auto& p : plugins_) {
    shell->init_scripts_ += p->init_script();
    core->plugins[p->name()] = std::move(p);
  }
  plugins_.clear();
  shell->core_ = core;
  shell->on_page_load_ = on_page_load_;
  AppHandle app(core);
  for (auto& [name, p] : core->plugins)
    if (auto r = p->init(app); !r) return fail("plugin " + name + ": " + r.error());

  // Web data (local storage) lives in the application's data folder, beside
  // the program's own files; windows marked incognito keep nothing.
  bool incognito = false;
  for (const auto& w : shell->ctx_.windows) incognito |= w.incognito;
  GObjectPtr<WebKitWebsiteDataManager> data;
  auto dir = app.app_data_dir();
  if (incognito || !dir) {
    data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    std::string base = *dir + "/webview";
    std::string cache = base + "/cache";
    data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  }
  shell->web_context_ =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  const std::string& scheme = shell->ctx_.scheme;
  webkit_web_context_register_uri_scheme(shell->web_context_.get(), scheme.c_str(), serve_asset, shell.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // The windows and the setup hook come on the loop's first ready notice.
  struct Start {
    Shell* shell;
    AppHandle app;
    std::function<Result<void>(AppHandle&)> setup;
    Result<void> result;
  } start{shell.get(), app, setup_, {}};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        for (const auto& wc : s->shell->ctx_.windows) {
          if (auto r = s->shell->create_window(wc); !r) {
            s->result = r;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        if (s->setup) {
          if (auto r = s->setup(s->app); !r) {
            s->result = fail("error encountered during setup hook: " + r.error());
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        if (s->shell->open_windows_ == 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  gtk_main();

  // Close what is left (a failed start, or quit()) so nothing runs script
  // into a page that is going away.
  for (auto& [label, w] : shell->windows_)
    if (w.window) gtk_widget_destroy(w.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  core->scripts.reset();
  return start.result;
}

void quit() {
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

Result<void> restart() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string raw = s.str();
  std::vector<std::string> args;
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  if (args.empty()) return fail("cannot read the program's arguments");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  execv("/proc/self/exe", argv.data());
  return fail(std::string("cannot restart: ") + std::strerror(errno));
}

}  // namespace webview
