// The application handle of the shell and what travels over the command
// bridge. Everything here is independent of the window toolkit, so command
// dispatch can run (and be tested or fuzzed) without a display; the toolkit
// layer (shell.h) plugs in the main-thread poster and the script runner.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include <webview/acl.h>
#include <webview/result.h>
#include <webview/task_pool.h>

namespace webview {

// Replies and event payloads keep the key order their records declare.
using Json = nlohmann::ordered_json;

class TaskPool;
class AppHandle;

// Runs closures on the thread that owns the windows. Implementations must be
// callable from any thread.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Runs a script in the page of one window (on the main thread; callers post).
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual void run_script(const std::string& window_label, std::string script) = 0;
  // Runs a script in the page of every window.
  virtual void run_script_all(std::string script) = 0;
};

// One-shot answer to a page's pending call. The first answer wins; later ones
// are dropped. Copies share the one slot. Safe to answer from any thread: the
// delivery function itself is responsible for getting onto the main thread.
class Responder {
 public:
  using Deliver = std::function<void(Result<Json>)>;
  Responder() = default;
  explicit Responder(Deliver deliver);
  void resolve(Json value) const;
  void reject(std::string text) const;
  void answer(Result<Json> r) const;
  bool answered() const;

 private:
  struct Slot {
    std::atomic<bool> done{false};
    Deliver deliver;
  };
  std::shared_ptr<Slot> slot_;
};

// One call from the page, as the bridge delivers it.
struct Invocation {
  std::string command;        // "local_ask", "plugin:haptics|impact_feedback"
  Json payload = Json::object();
  std::string window_label;   // calling window
  bool local = true;          // page served from the embedded assets
  std::string url;            // page address
  Responder responder;
};

// One value per type, created by the setup hook and taken by type by the
// commands. Thread-safe.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Listeners the page registered through the event module, by event name.
class EventHub {
 public:
  struct Listener {
    std::uint64_t id;
    std::string window_label;
    std::uint64_t handler;  // page-side callback id
  };
  std::uint64_t listen(const std::string& event, const std::string& window_label, std::uint64_t handler);
  void unlisten(const std::string& event, std::uint64_t id);
  std::vector<Listener> listeners(const std::string& event) const;
  // Drops a window's listeners (its page reloaded or it closed).
  void forget_window(const std::string& window_label);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::string, std::vector<Listener>> by_event_;
};

// A module or plugin of the shell: handles the commands "plugin:<name>|<cmd>"
// that passed the access check.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once when the application starts, before the setup hook.
  virtual Result<void> init(AppHandle&) { return {}; }
  // Script the plugin needs in every page, run before the page's own.
  virtual std::string init_script() const { return {}; }
  // Answers through inv.responder; an unknown command is answered with the
  // not-found text by the caller when this returns false.
  virtual bool handle(AppHandle& app, const std::string& command, Invocation& inv) = 0;
};

// Application-level settings of the shell that plugins and paths need.
struct AppInfo {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-application folders
};

struct AppCore;

// Cheap, copyable handle of the running application. Thread-safe.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppInfo& info() const;
  StateRegistry& states() const;
  EventHub& events() const;
  // The async runtime, created on first use.
  TaskPool& runtime() const;
  void spawn(std::function<void()> task) const;
  // Runs on the main thread (posts when called elsewhere).
  void run_on_main(std::function<void()> fn) const;

  template <class T>
  bool manage(std::shared_ptr<T> value) const { return states().manage<T>(std::move(value)); }
  template <class T>
  std::shared_ptr<T> state() const { return states().try_get<T>(); }

  // Sends an event with a JSON payload to every page listener of every
  // window. Fails when the payload cannot be serialised.
  [[nodiscard]] Result<void> emit(const std::string& event, const Json& payload) const;

  // The per-application folders for the identifier: data folder
  // ($XDG_DATA_HOME/<id>, by default ~/.local/share/<id>) and log folder
  // (<data folder>/logs). Fail when neither variable is usable.
  [[nodiscard]] Result<std::string> app_data_dir() const;
  [[nodiscard]] Result<std::string> app_log_dir() const;

  Plugin* plugin(const std::string& name) const;
  const acl::Tables& acl() const;
  // The plugins' settings from the context, by plugin name; an empty object
  // when the context carries none.
  const Json& plugin_config() const;

  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& shared() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

// The application's own command handler: returns false for a name it does not
// know; otherwise it answers (now, or later from a task).
using CommandHandler = std::function<bool(AppHandle&, Invocation&)>;

struct AppCore {
  AppInfo info;
  acl::Tables acl;
  Json plugin_config = Json::object();
  StateRegistry states;
  EventHub events;
  std::map<std::string, std::unique_ptr<Plugin>> plugins;
  CommandHandler handler;
  std::shared_ptr<MainThread> main;
  std::shared_ptr<ScriptRunner> scripts;
  std::size_t runtime_workers = 8;
  // When set, every event is also delivered to the page-global function of
  // this name in every window, as fn(event, payload).
  std::string event_function;

  std::once_flag runtime_once;
  std::unique_ptr<TaskPool> runtime;

  ~AppCore();
};

// Routes one invocation: "plugin:" names pass the access check and go to the
// plugin; every other name goes to the command handler; names nobody knows
// are rejected with "Command {} not found". Never throws.
void dispatch(AppHandle& app, Invocation inv);

// The script that delivers an event to one page-side callback.
std::string event_script(std::uint64_t handler, const std::string& event, std::uint64_t listener_id,
                         const Json& payload);

// JSON text of a value; invalid UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const Json& value);

}  // namespace webview
