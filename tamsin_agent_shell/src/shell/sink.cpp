#include "tamsin_agent_shell/sink.h"

#include <webview/log.h>

#include "tamsin_agent_shell/events.h"

namespace tamsin_agent_shell {

void ShellSink::status_changed(zorel::EngineStatus status, std::optional<std::string> model_name,
                               std::optional<std::string> error) {
  auto core = app_.lock();
  if (!core) return;
  webview::AppHandle app(std::move(core));
  const char* event = "chat_status_changed";
  ChatStatusPayload payload{status, std::move(model_name), std::move(error)};
  if (auto r = app.emit(event, payload.to_json()); !r)
    webview::logger("tamsin_agent_shell::sink")->warn("tamsin-shell: could not emit {}: {}", event, r.error());
}

}  // namespace tamsin_agent_shell
