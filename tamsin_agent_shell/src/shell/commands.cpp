#include "tamsin_agent_shell/commands.h"

#include <vector>

#include <tamsin_agent/tamsin.h>
#include <zorel/inference/types.h>

namespace tamsin_agent_shell {

std::shared_ptr<tamsin_agent::Tamsin> agent_of(const webview::AppHandle& app) {
  auto state = app.state<TamsinState>();
  return state ? state->agent : nullptr;
}

webview::Json chat_get_status(const webview::AppHandle& app) {
  auto agent = agent_of(app);
  return zorel::to_json(agent ? agent->info() : zorel::EngineInfo{});
}

webview::Json chat_get_history(const webview::AppHandle& app) {
  auto agent = agent_of(app);
  return zorel::to_json(agent ? agent->history() : std::vector<zorel::ChatMessage>{});
}

webview::Json chat_clear_history(const webview::AppHandle& app) {
  auto agent = agent_of(app);
  return agent ? agent->clear_history() : 0;
}

}  // namespace tamsin_agent_shell
