// The operations behind the commands. Those of the account scope and the
// settings are complete here; the conversation store, the memory notes, the
// chat agent with its on-device engine, the cloud brain and the cloud jobs
// come with their own modules. Until then each of those operations answers as
// it does when its service is not available: the checks it makes before it
// needs the service, then the failure text it gives without it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::ops {

using Json = webview::Json;
using OrderedJson = webview::Json;
template <class T>
using Result = webview::Result<T>;
using App = webview::AppHandle;

// Chat agent and on-device engine.
Json chat_get_status(const App& app);
Json chat_get_history(const App& app);
Json chat_clear_history(const App& app);
Result<Json> local_ask(const App& app, const std::string& message);
Json local_load(const App& app);
bool local_model_cached();

// Conversations.
Result<Json> chat_record_job(const App& app, const std::string& session, const std::string& original, const Json& job);
Result<Json> chat_forget_turn(const App& app, const std::string& session, const std::string& message);
Json chat_get_session_history(const App& app, const std::string& session);
Result<Json> chat_delete_session(const App& app, const std::string& session);
Result<Json> chat_switch_session(const App& app, const std::string& session);
Json chat_new_session(const App& app);
Json chat_active_session(const App& app);
Json chat_list_sessions(const App& app);
// "not a session id: \"...\"" for an id that is empty, longer than 64
// characters or not made of ASCII letters, digits and "-".
Result<void> check_session_id(const std::string& id);

// Memory notes and settings.
Json memory_list(const App& app);
Json memory_get(const App& app, const std::string& name);
Result<Json> memory_save(const App& app, const Json& draft);
Result<Json> memory_forget(const App& app, const std::string& name);
Json memory_forget_all(const App& app);
Result<Json> memory_cloud_set(const App& app, bool on);
Json settings_get(const App& app);
Json telemetry_summary(const App& app);

// Brains and cloud jobs.
Json brain_status(const App& app);
Json brain_disconnect_cloud(const App& app);
Json brain_abandon_turn(const App& app, const std::string& session);
Result<Json> brain_link_cloud(const App& app);
Result<Json> brain_cloud_ask(const App& app, const std::string& message, bool delegate);
Result<Json> brain_report_back(const App& app, const std::string& message, const std::string& report);
Json brain_route(const App& app, const std::string& message, const std::vector<std::string>& recent,
                 const std::optional<std::string>& message_id);
Result<Json> cloud_preview(const std::string& task, const std::vector<std::string>& snippets);
Result<Json> cloud_dispatch(const App& app, const Json& payload);
Result<Json> cloud_cancel(const App& app);
Json cloud_status(const App& app);
Json cloud_health();

}  // namespace zorel_zorel_lib::ops
