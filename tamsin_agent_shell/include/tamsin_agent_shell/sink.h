// The chat agent's one sink: status changes become "chat_status_changed" to
// every window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tamsin_agent/tamsin.h>
#include <webview/app.h>

namespace tamsin_agent_shell {

// Holds the application weakly (the agent lives in the application's own
// states); once the application is gone it does nothing. A refused event is
// logged as a warning.
class ShellSink : public tamsin_agent::EventSink {
 public:
  explicit ShellSink(const webview::AppHandle& app) : app_(app.shared()) {}
  void status_changed(zorel::EngineStatus status, std::optional<std::string> model_name,
                      std::optional<std::string> error) override;

 private:
  std::weak_ptr<webview::AppCore> app_;
};

}  // namespace tamsin_agent_shell
