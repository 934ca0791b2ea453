#include "shell/operations.h"

#include <cstdlib>
#include <filesystem>

#include <glib.h>

#include <webview/log.h>

#include "account/account.h"
#include "account/settings.h"
#include "flags/flags.h"
#include "state/states.h"

namespace zorel_zorel_lib::ops {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool valid_note_name(const std::string& name) {
  if (name.empty() || name.size() > 48 || name == "memory") return false;
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Length in characters (bytes when the text is not UTF-8).
std::size_t g_utf8_strlen_or_size(const std::string& s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s.size();
  return static_cast<std::size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size())));
}

bool has_account(const App& app) { return account::signed_in(app).has_value(); }
bool has_cloud_brain(const App& app) { return settings::load(app, "cloud_brain.json").has_value(); }

}  // namespace

// ---- chat agent and on-device engine: no model can be loaded in this build.

Json chat_get_status(const App&) {
  return Json{{"status", "unloaded"}, {"model_name", nullptr}, {"approx_memory", nullptr}, {"history_length", 0}};
}

Json chat_get_history(const App&) { return Json::array(); }

Json chat_clear_history(const App&) { return 0; }

Result<Json> local_ask(const App&, const std::string& message) {
  if (trim(message).empty()) return webview::fail("Type a question first.");
  return webview::fail("Zorel is still getting ready on this device.");
}

Json local_load(const App& app) {
  // The engine is not part of this build: the load ends at once the way a
  // failed load ends, so the page does not wait for progress that never comes.
  app.spawn([app] {
    (void)app.emit("chat_status_changed",
                   Json{{"status", "error"}, {"model_name", "Qwen 2.5 1.5B"},
                        {"error", "model loading failed: the on-device engine is not part of this build"}});
  });
  return nullptr;
}

bool local_model_cached() { return false; }

// ---- conversations.

Result<void> check_session_id(const std::string& id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (unsigned char c : id) ok = ok && (std::isalnum(c) || c == '-');
  if (ok) return {};
  return webview::fail("not a session id: " + webview::to_json_text(Json(id)));
}

Result<Json> chat_record_job(const App&, const std::string& session, const std::string&, const Json&) {
  WEBVIEW_TRY(check_session_id(session));
  return Json(nullptr);
}

Result<Json> chat_forget_turn(const App&, const std::string& session, const std::string&) {
  WEBVIEW_TRY(check_session_id(session));
  return Json(false);
}

Json chat_get_session_history(const App&, const std::string&) { return Json::array(); }

Result<Json> chat_delete_session(const App&, const std::string& session) {
  WEBVIEW_TRY(check_session_id(session));
  return Json(nullptr);
}

Result<Json> chat_switch_session(const App&, const std::string& session) {
  WEBVIEW_TRY(check_session_id(session));
  return webview::fail("That conversation is gone.");
}

Json chat_new_session(const App& app) {
  auto store = app.state<Conversations>();
  return store ? Json(store->active(true)) : Json(uuid_v7());
}

Json chat_active_session(const App& app) {
  auto store = app.state<Conversations>();
  return Json{{"session", store ? store->active(false) : uuid_v7()}, {"messages", Json::array()}};
}

Json chat_list_sessions(const App&) { return Json::array(); }

// ---- memory notes and settings.

Json memory_list(const App&) { return Json::array(); }

Json memory_get(const App&, const std::string&) { return nullptr; }

Result<Json> memory_save(const App&, const Json& draft) {
  std::string name = draft.value("name", "");
  std::string body = trim(draft.value("body", ""));
  if (!valid_note_name(name)) return webview::fail("A memory name is lowercase letters, digits and hyphens, up to 48 characters.");
  if (body.empty()) return webview::fail("A memory needs some text.");
  if (g_utf8_strlen_or_size(body) > 600) return webview::fail("A memory can be up to 600 characters.");
  return webview::fail("Could not save that: the memory notes are not part of this build");
}

Result<Json> memory_forget(const App&, const std::string& name) {
  if (!valid_note_name(name)) return webview::fail("A memory name is lowercase letters, digits and hyphens, up to 48 characters.");
  return Json(nullptr);
}

Json memory_forget_all(const App& app) {
  auto store = app.state<MemoryStore>();
  if (!store) return nullptr;
  std::error_code ec;
  for (auto it = fs::directory_iterator(store->folder(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".md") continue;
    std::error_code rec;
    fs::remove(it->path(), rec);  // a file that cannot be removed is skipped
  }
  return nullptr;
}

Result<Json> memory_cloud_set(const App& app, bool on) {
  auto s = settings::current(app);
  s.cloud_memory = on;
  WEBVIEW_TRY(settings::save_settings(app, s));
  return settings::settings_view(settings::current(app));
}

Json settings_get(const App& app) { return settings::settings_view(settings::current(app)); }

Json telemetry_summary(const App&) { return Json{{"device", nullptr}, {"cloud", nullptr}}; }

// ---- brains and cloud jobs.

Json brain_status(const App& app) { return Json{{"cloud", has_account(app) && has_cloud_brain(app)}}; }

Json brain_disconnect_cloud(const App& app) {
  settings::remove(app, "cloud_brain.json");
  return brain_status(app);
}

Json brain_abandon_turn(const App& app, const std::string& session) {
  if (auto turns = app.state<AbandonedTurns>()) {
    std::lock_guard lock(turns->mutex);
    turns->sessions.insert(session);
  }
  return nullptr;
}

Result<Json> brain_link_cloud(const App& app) {
  if (!has_account(app)) return webview::fail("Sign in to your Zorel account first.");
  return webview::fail("Talvane couldn't set up the cloud brain. Try again.");
}

Result<Json> brain_cloud_ask(const App& app, const std::string& message, bool) {
  if (trim(message).empty()) return webview::fail("Type a question first.");
  if (!has_account(app)) return webview::fail("Sign in to your Zorel account to use the cloud brain.");
  if (!has_cloud_brain(app)) return webview::fail("Give Zorel a brain first.");
  return webview::fail("Couldn't reach Talvane. Check your connection.");
}

Result<Json> brain_report_back(const App& app, const std::string&, const std::string&) {
  if (!flags::enabled(app, "zorel_zorel")) return webview::fail("Zorel Zorel isn't part of this account.");
  if (!has_cloud_brain(app)) return webview::fail("Give Zorel a brain first.");
  return webview::fail("Couldn't reach Talvane. Check your connection.");
}

Json brain_route(const App&, const std::string&, const std::vector<std::string>&, const std::optional<std::string>&) {
  return Json{{"kind", "answer"}};
}

Result<Json> cloud_preview(const std::string& task, const std::vector<std::string>& snippets) {
  if (trim(task).empty()) return webview::fail("Say what the Zorel mirror should do.");
  if (g_utf8_strlen_or_size(task) > 8000) return webview::fail("That's too long for one job. Shorten it a little.");
  bool too_long = false;
  for (const auto& s : snippets) too_long |= g_utf8_strlen_or_size(s) > 2000;
  if (snippets.size() > 5 || too_long) return webview::fail("Share at most 5 notes of up to 2000 characters.");
  return webview::fail("This job can't be sent.");
}

Result<Json> cloud_dispatch(const App& app, const Json&) {
  if (!has_account(app)) return webview::fail("Sign in to use your Zorel mirror.");
  return webview::fail("Couldn't reach the cloud. Check your connection.");
}

Result<Json> cloud_cancel(const App&) { return webview::fail("Couldn't stop it. Try again."); }

Json cloud_status(const App& app) { return flags::computer_ready(app) ? "ready" : "none"; }

Json cloud_health() { return Json{{"configured", true}, {"reachable", false}, {"ready", false}}; }

}  // namespace zorel_zorel_lib::ops
