#include "window/page_driver.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <utility>

namespace zorel_window_test {

namespace {

constexpr const char* kReport = "test_report";

// Helpers every step's script has in scope as `zt`. Waits have no time limit
// of their own: the driver's patience is the one hang guard.
constexpr const char* kHelpers = R"JS(
const zt = {
  frame: () => new Promise((done) => requestAnimationFrame(() => done())),
  pause: (ms) => new Promise((done) => setTimeout(done, ms)),
  async until(test) {
    for (;;) {
      let value;
      try {
        value = test();
      } catch {
        value = undefined;
      }
      if (value) return value;
      await zt.pause(25);
    }
  },
  text: (el) => (el ? el.innerText ?? el.textContent ?? '' : '').replace(/\s+/g, ' ').trim(),
  // A control by its accessible name (its aria-label, else its text): equal
  // to a text, or matching a regular expression.
  named(name, root = document) {
    if (!root) return null;
    const all = root.querySelectorAll('button, a, [role="option"], [role="radio"], [role="switch"]');
    const fits = (label) => (name instanceof RegExp ? name.test(label) : label === name);
    return [...all].find((el) => fits(el.getAttribute('aria-label') ?? zt.text(el))) ?? null;
  },
  async control(name, root) {
    return zt.until(() => {
      const el = zt.named(name, typeof root === 'function' ? root() : root ?? document);
      return el && !el.disabled ? el : null;
    });
  },
  click(el) {
    el.scrollIntoView({ block: 'nearest' });
    const at = { bubbles: true, cancelable: true, composed: true, view: window, button: 0 };
    el.dispatchEvent(new PointerEvent('pointerdown', { ...at, pointerType: 'mouse', isPrimary: true }));
    el.dispatchEvent(new MouseEvent('mousedown', at));
    el.dispatchEvent(new PointerEvent('pointerup', { ...at, pointerType: 'mouse', isPrimary: true }));
    el.dispatchEvent(new MouseEvent('mouseup', at));
    el.click();
  },
  key(el, key, extra = {}) {
    const codes = { Enter: 13, Escape: 27, Tab: 9 };
    const code = codes[key] ?? 0;
    const init = { key, code: key, keyCode: code, which: code, bubbles: true, cancelable: true, composed: true };
    Object.assign(init, extra);
    const down = new KeyboardEvent('keydown', init);
    el.dispatchEvent(down);
    el.dispatchEvent(new KeyboardEvent('keyup', init));
    return !down.defaultPrevented;
  },
  // Types into a text field one character at a time, with the key and input
  // events a keyboard gives.
  type(el, text) {
    el.focus();
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setValue = Object.getOwnPropertyDescriptor(proto, 'value').set;
    for (const ch of text) {
      const init = { key: ch, bubbles: true, cancelable: true, composed: true };
      if (!el.dispatchEvent(new KeyboardEvent('keydown', init))) continue;
      el.dispatchEvent(new KeyboardEvent('keypress', init));
      setValue.call(el, el.value + ch);
      el.dispatchEvent(new InputEvent('input', { bubbles: true, composed: true, inputType: 'insertText', data: ch }));
      el.dispatchEvent(new KeyboardEvent('keyup', init));
    }
  },
  dialog(title) {
    const all = [...document.querySelectorAll('[role="dialog"]')];
    return all.find((d) => !title || zt.text(d.querySelector('h2')) === title) ?? null;
  },
  // Waits until the fonts are in and every animation that ends has ended.
  async settled() {
    if (document.fonts) await document.fonts.ready;
    for (;;) {
      const running = document
        .getAnimations()
        .filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
      if (running.length === 0) break;
      await Promise.all(running.map((a) => a.finished.catch(() => {})));
    }
    await zt.frame();
    await zt.frame();
  },
  // Keeps every named event the page receives, in order, in window.__ztSeen.
  async record(names) {
    if (window.__ztSeen) return;
    window.__ztSeen = [];
    for (const name of names)
      await window.__WEBVIEW_INTERNALS__.listen(name, (payload) => window.__ztSeen.push({ event: name, payload }));
  },
  seen: (name) => (window.__ztSeen ?? []).filter((e) => !name || e.event === name),
};
)JS";

std::string script_for(std::uint64_t id, const std::string& body) {
  std::string s = "(async () => {\n";
  s += kHelpers;
  s += "const report = (outcome) => window.webkit.messageHandlers.bridge.postMessage({ cmd: '";
  s += kReport;
  s += "', args: { id: " + std::to_string(id) + ", ...outcome } });\n";
  s += "try {\n  const value = await (async () => {\n" + body + "\n  })();\n";
  s += "  await report({ ok: true, value: value === undefined ? null : value });\n";
  s += "} catch (e) {\n  await report({ ok: false, error: String(e && e.stack ? `${e}\\n${e.stack}` : e) });\n}\n";
  s += "})();";
  return s;
}

// The first toplevel window's web view (main thread only).
WebKitWebView* find_view() {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = tops; l && !found; l = l->next) {
    if (!GTK_IS_BIN(l->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

struct SnapshotJob {
  std::filesystem::path png;
  std::function<void(Json)> done;
};

}  // namespace

bool PageDriver::handle(webview::Invocation& inv) {
  if (inv.command != kReport) return false;
  Json payload = Json::parse(inv.payload.dump());
  inv.responder.resolve(nullptr);
  if (!payload.contains("id") || !payload["id"].is_number_unsigned()) return true;
  auto id = payload["id"].get<std::uint64_t>();
  payload.erase("id");
  deliver(id, std::move(payload));
  return true;
}

void PageDriver::page_loaded() {
  std::lock_guard lock(mutex_);
  if (loads_++ == 0) first_load_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> PageDriver::first_load() const {
  std::lock_guard lock(mutex_);
  return first_load_;
}

void PageDriver::attach(webview::AppHandle app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

void PageDriver::shut_down() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  changed_.notify_all();
}

std::uint64_t PageDriver::next_id() {
  std::lock_guard lock(mutex_);
  return next_++;
}

void PageDriver::deliver(std::uint64_t id, Json outcome) {
  std::lock_guard lock(mutex_);
  outcomes_[id] = std::move(outcome);
  changed_.notify_all();
}

Json PageDriver::wait_for(std::uint64_t id, const std::string& what) {
  std::unique_lock lock(mutex_);
  bool arrived = changed_.wait_for(lock, patience_, [&] { return gone_ || outcomes_.count(id) != 0; });
  if (gone_) throw StepFailed("the window closed during: " + what);
  if (!arrived)
    throw StepFailed("no answer within " + std::to_string(patience_.count()) + " s (a hang?) during: " + what);
  Json outcome = std::move(outcomes_[id]);
  outcomes_.erase(id);
  if (!outcome.value("ok", false)) throw StepFailed(what + "\n-> " + outcome.value("error", std::string("failed")));
  return outcome.contains("value") ? outcome["value"] : Json(nullptr);
}

Json PageDriver::eval(const std::string& body) {
  if (!app_) throw StepFailed("the driver is not attached to an application");
  std::uint64_t id = next_id();
  std::string script = script_for(id, body);
  run_script(std::move(script));
  return wait_for(id, body.size() > 400 ? body.substr(0, 400) + "..." : body);
}

void PageDriver::wait_for_loads(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  bool loaded = changed_.wait_for(lock, patience_, [&] { return gone_ || loads_ >= count; });
  if (gone_) throw StepFailed("the window closed while a page was loading");
  if (!loaded) throw StepFailed("the page never finished loading");
}

void PageDriver::run_script(std::string script) {
  auto scripts = app_->core().scripts;
  if (!scripts) throw StepFailed("the shell has no script runner");
  app_->run_on_main(
      [scripts, script = std::move(script)]() mutable { scripts->run_script("main", std::move(script)); });
}

void PageDriver::navigate(const std::string& url) {
  std::uint64_t before;
  {
    std::lock_guard lock(mutex_);
    before = loads_;
  }
  run_script("location.replace(" + Json(url).dump() + ");");
  wait_for_loads(before + 1);
}

void PageDriver::screenshot(const std::filesystem::path& png) {
  if (!app_) throw StepFailed("the driver is not attached to an application");
  std::uint64_t id = next_id();
  auto job = new SnapshotJob{png, [this, id](Json outcome) { deliver(id, std::move(outcome)); }};
  app_->run_on_main([job] {
    WebKitWebView* view = find_view();
    if (!view) {
      job->done(Json{{"ok", false}, {"error", "no web view"}});
      delete job;
      return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            job->done(Json{{"ok", false}, {"error", error ? error->message : "no snapshot"}});
            if (error) g_error_free(error);
            return;
          }
          cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS)
            job->done(Json{{"ok", false},
                           {"error", std::string("cannot write the PNG: ") + cairo_status_to_string(status)}});
          else
            job->done(Json{{"ok", true}});
        },
        job);
  });
  wait_for(id, "screenshot " + png.string());
}

}  // namespace zorel_window_test
