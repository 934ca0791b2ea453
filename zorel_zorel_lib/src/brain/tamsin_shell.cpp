#include "brain/tamsin_shell.h"

#include <webview/log.h>

#include "state/states.h"

namespace zorel_zorel_lib::brain {

webview::Json chat_status_payload(zorel::EngineStatus status, const std::optional<std::string>& model_name,
                                  const std::optional<std::string>& error) {
  webview::Json j = webview::Json::object();
  j["status"] = std::string(zorel::to_string(status));
  j["model_name"] = model_name ? webview::Json(*model_name) : webview::Json(nullptr);
  j["error"] = error ? webview::Json(*error) : webview::Json(nullptr);
  return j;
}

void ShellSink::status_changed(zorel::EngineStatus status, std::optional<std::string> model_name,
                               std::optional<std::string> error) {
  auto core = app_.lock();
  if (!core) return;
  webview::AppHandle app(std::move(core));
  const char* event = "chat_status_changed";
  if (auto r = app.emit(event, chat_status_payload(status, model_name, error)); !r)
    webview::logger("tamsin_agent_shell::sink")->warn("tamsin-shell: could not emit {}: {}", event, r.error());
}

std::shared_ptr<Tamsin> install_agent(const webview::AppHandle& app, std::shared_ptr<zorel::ChatEngine> engine) {
  auto agent = Tamsin::with_sink(std::make_unique<ShellSink>(app), std::move(engine));
  app.manage(std::make_shared<TamsinState>(TamsinState{agent}));
  auto link = app.state<AgentLink>();
  if (!link) {
    link = std::make_shared<AgentLink>();
    app.manage(link);
    link = app.state<AgentLink>();
  }
  link->set(agent);
  return agent;
}

std::shared_ptr<Tamsin> agent_of(const webview::AppHandle& app) {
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

}  // namespace zorel_zorel_lib::brain
