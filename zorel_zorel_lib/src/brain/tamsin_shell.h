// The chat agent's binding to the webview shell: the sink that turns status
// changes into "chat_status_changed", the status payload, and the three
// commands that read or reset the agent's in-memory state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <webview/app.h>
#include <zorel/inference/types.h>

#include "brain/tamsin.h"

namespace zorel_zorel_lib::brain {

// {"status", "model_name", "error"}; absent texts are null.
webview::Json chat_status_payload(zorel::EngineStatus status, const std::optional<std::string>& model_name,
                                  const std::optional<std::string>& error);

// Emits "chat_status_changed" to every window. Holds the application weakly
// (the agent lives in the application's own states); once the application is
// gone it does nothing. A refused event is logged as a warning.
class ShellSink : public EventSink {
 public:
  explicit ShellSink(const webview::AppHandle& app) : app_(app.shared()) {}
  void status_changed(zorel::EngineStatus status, std::optional<std::string> model_name,
                      std::optional<std::string> error) override;

 private:
  std::weak_ptr<webview::AppCore> app_;
};

// Builds the agent over a shell sink (and the given engine, or a fresh one)
// and registers it as the managed TamsinState and as the brain's agent.
std::shared_ptr<Tamsin> install_agent(const webview::AppHandle& app,
                                      std::shared_ptr<zorel::ChatEngine> engine = nullptr);

// The agent registered with the application, if any.
std::shared_ptr<Tamsin> agent_of(const webview::AppHandle& app);

// "chat_get_status": the agent's info (unloaded without an agent).
webview::Json chat_get_status(const webview::AppHandle& app);
// "chat_get_history": the engine's history as {"role","content"} objects.
webview::Json chat_get_history(const webview::AppHandle& app);
// "chat_clear_history": the number of entries removed.
webview::Json chat_clear_history(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::brain
