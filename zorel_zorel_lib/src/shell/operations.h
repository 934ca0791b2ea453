// The operations behind the commands that have no module of their own: the
// settings. The conversations, the memory notes, the chat agent, the turns
// and the cloud jobs are the brain's and the delegate's (brain/*.h,
// delegate/*.h).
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

// Settings.
Json settings_get(const App& app);

// Brains and cloud jobs.

}  // namespace zorel_zorel_lib::ops
