// The operations behind the commands. Those of the account scope and the
// settings are complete here; the conversations, the memory notes and the
// turn commands are the brain's (brain/*.h); the chat agent with its
// on-device engine, the cloud brain and the cloud jobs come with their own
// modules. Until then each of those operations answers as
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

// Settings.
Json settings_get(const App& app);

// Brains and cloud jobs.

}  // namespace zorel_zorel_lib::ops
