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

// ---- settings.

Json settings_get(const App& app) { return settings::settings_view(settings::current(app)); }

// ---- brains and cloud jobs.

}  // namespace zorel_zorel_lib::ops
