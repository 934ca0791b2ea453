// The managed state holding the one chat agent, and the three chat commands
// that read or reset the agent's in-memory state.
#pragma once

#include <memory>

#include <webview/app.h>

namespace tamsin_agent {
class Tamsin;
}

namespace tamsin_agent_shell {

// The one chat agent with its on-device chat engine; no model is loaded
// until the page asks for one.
struct TamsinState {
  std::shared_ptr<tamsin_agent::Tamsin> agent;
};

// The agent registered with the application, if any.
std::shared_ptr<tamsin_agent::Tamsin> agent_of(const webview::AppHandle& app);

// "chat_get_status": the agent's info (unloaded without an agent).
webview::Json chat_get_status(const webview::AppHandle& app);
// "chat_get_history": the engine's history as {"role","content"} objects.
webview::Json chat_get_history(const webview::AppHandle& app);
// "chat_clear_history": the number of entries removed.
webview::Json chat_clear_history(const webview::AppHandle& app);

}  // namespace tamsin_agent_shell
