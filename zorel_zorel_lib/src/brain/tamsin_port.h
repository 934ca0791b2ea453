// The chat agent as the brain sees it: the adapter that lets the brain's
// stores and tasks reach the agent through `AgentPort`, the conversions
// between the brain's chat records and the engine's, and the start-up step
// that builds the one agent and registers it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tamsin_agent/tamsin.h>
#include <tamsin_agent_shell/commands.h>
#include <webview/app.h>
#include <zorel/inference/types.h>

#include "brain/agent.h"

namespace zorel_zorel_lib::brain {

using tamsin_agent::Tamsin;
using tamsin_agent::TextStream;
using tamsin_agent_shell::agent_of;

// Forwards the brain's calls to the agent.
class TamsinPort : public AgentPort {
 public:
  explicit TamsinPort(std::shared_ptr<Tamsin> agent) : agent_(std::move(agent)) {}
  bool ready() override;
  webview::Result<std::string> generate(const std::vector<ChatMessage>& messages,
                                        const GenerateSettings& settings) override;
  void set_system_prompt(const std::string& prompt) override;

 private:
  std::shared_ptr<Tamsin> agent_;
};

// Conversions between the brain's chat records and the engine's.
zorel::ChatMessage to_engine(const ChatMessage& m);
std::vector<zorel::ChatMessage> to_engine(const std::vector<ChatMessage>& messages);
zorel::SamplingConfig to_sampling(const GenerateSettings& s);

// Builds the agent over a shell sink (and the given engine, or a fresh one)
// and registers it as the managed TamsinState, as the brain's agent and as the
// account layer's prompt refresh.
std::shared_ptr<Tamsin> install_agent(const webview::AppHandle& app,
                                      std::shared_ptr<zorel::ChatEngine> engine = nullptr);

}  // namespace zorel_zorel_lib::brain
