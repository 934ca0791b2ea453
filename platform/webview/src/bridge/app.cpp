#include <webview/app.h>

#include <algorithm>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include <webview/task_pool.h>

namespace webview {

Responder::Responder(Deliver deliver) : slot_(std::make_shared<Slot>()) { slot_->deliver = std::move(deliver); }

void Responder::answer(Result<Json> r) const {
  if (!slot_ || slot_->done.exchange(true)) return;
  if (slot_->deliver) slot_->deliver(std::move(r));
}

void Responder::resolve(Json value) const { answer(std::move(value)); }
void Responder::reject(std::string text) const { answer(fail(std::move(text))); }
bool Responder::answered() const { return slot_ && slot_->done.load(); }

std::uint64_t EventHub::listen(const std::string& event, const std::string& window_label, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_++;
  by_event_[event].push_back(Listener{id, window_label, handler});
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.id == id; });
  if (it->second.empty()) by_event_.erase(it);
}

std::vector<EventHub::Listener> EventHub::listeners(const std::string& event) const {
  std::lock_guard lock(mutex_);
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  return it->second;
}

void EventHub::forget_window(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  for (auto it = by_event_.begin(); it != by_event_.end();) {
    std::erase_if(it->second, [&](const Listener& l) { return l.window_label == window_label; });
    it = it->second.empty() ? by_event_.erase(it) : std::next(it);
  }
}

AppCore::~AppCore() {
  // Tasks may hold handles of this core; the pool is joined before the rest
  // of the core goes away.
  runtime.reset();
}

const AppInfo& AppHandle::info() const { return core_->info; }
StateRegistry& AppHandle::states() const { return core_->states; }
EventHub& AppHandle::events() const { return core_->events; }
const acl::Tables& AppHandle::acl() const { return core_->acl; }
const Json& AppHandle::plugin_config() const { return core_->plugin_config; }

TaskPool& AppHandle::runtime() const {
  std::call_once(core_->runtime_once,
                 [&] { core_->runtime = std::make_unique<TaskPool>(core_->runtime_workers); });
  return *core_->runtime;
}

void AppHandle::spawn(std::function<void()> task) const { runtime().spawn(std::move(task)); }

void AppHandle::run_on_main(std::function<void()> fn) const {
  if (core_->main)
    core_->main->post(std::move(fn));
  else
    fn();
}

Plugin* AppHandle::plugin(const std::string& name) const {
  auto it = core_->plugins.find(name);
  return it == core_->plugins.end() ? nullptr : it->second.get();
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_script(std::uint64_t handler, const std::string& event, std::uint64_t listener_id,
                         const Json& payload) {
  Json e = {{"event", event}, {"id", listener_id}, {"payload", payload}};
  return "window.__WEBVIEW_INTERNALS__&&window.__WEBVIEW_INTERNALS__.runCallback(" + std::to_string(handler) +
         "," + to_json_text(e) + ");";
}

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
  if (!core_->scripts) return {};
  auto scripts = core_->scripts;
  if (!core_->event_function.empty()) {
    const std::string& fn = core_->event_function;
    std::string script = "window." + fn + "&&window." + fn + "(" + to_json_text(Json(event)) + "," +
                         to_json_text(payload) + ");";
    run_on_main([scripts, script = std::move(script)]() mutable { scripts->run_script_all(std::move(script)); });
  }
  auto listeners = core_->events.listeners(event);
  if (listeners.empty()) return {};
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const auto& l : listeners)
    jobs.emplace_back(l.window_label, event_script(l.handler, event, l.id, payload));
  run_on_main([scripts, jobs = std::move(jobs)]() mutable {
    for (auto& [label, script] : jobs) scripts->run_script(label, std::move(script));
  });
  return {};
}

namespace {

void dispatch_unchecked(AppHandle& app, Invocation& inv) {
  const std::string& name = inv.command;
  if (name.rfind("plugin:", 0) == 0) {
    acl::Caller caller{inv.local, inv.url, inv.window_label, inv.window_label};
    if (auto ok = acl::check(app.acl(), name, caller); !ok) {
      inv.responder.reject(ok.error());
      return;
    }
    auto bar = name.find('|');
    std::string plugin_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    Plugin* plugin = bar == std::string::npos ? nullptr : app.plugin(plugin_name);
    if (!plugin || !plugin->handle(app, name.substr(bar + 1), inv))
      inv.responder.reject("Command " + name + " not found");
    return;
  }
  // The application's commands are for its own pages only: a page from
  // anywhere else (a link followed inside the view) gets nothing.
  if (!inv.local) {
    inv.responder.reject("Command " + name + " not allowed from this page");
    return;
  }
  const auto& handler = app.core().handler;
  if (!handler || !handler(app, inv)) inv.responder.reject("Command " + name + " not found");
}

}  // namespace

void dispatch(AppHandle& app, Invocation inv) {
  try {
    dispatch_unchecked(app, inv);
  } catch (const std::exception& e) {
    // A command that throws is a bug of that command; the page still gets an
    // answer and the process goes on.
    spdlog::error("command {} failed: {}", inv.command, e.what());
    inv.responder.reject(std::string("command failed: ") + e.what());
  }
}

}  // namespace webview
