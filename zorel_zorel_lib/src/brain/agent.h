// The chat agent as the brain's stores and tasks see it. The on-device chat
// agent implements this port and registers it in the managed `AgentLink`;
// until one is registered, prompts are dropped and generation fails the way
// an agent without a loaded model answers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <webview/result.h>

#include "brain/chat.h"

namespace zorel_zorel_lib::brain {

// Sampling settings of one request; unset ones are left unset.
struct GenerateSettings {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<int> top_k;
  std::optional<float> min_p;
  std::optional<int> max_new_tokens;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
};

class AgentPort {
 public:
  virtual ~AgentPort() = default;
  // True when a model is loaded ("ready").
  virtual bool ready() = 0;
  // One completion, not streamed; the agent's system prompt goes first.
  virtual webview::Result<std::string> generate(const std::vector<ChatMessage>& messages,
                                                const GenerateSettings& settings) = 0;
  // Ignored without a loaded model.
  virtual void set_system_prompt(const std::string& prompt) = 0;
};

// Managed state holding the registered agent, if any. Thread-safe.
class AgentLink {
 public:
  void set(std::shared_ptr<AgentPort> port) {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
  }
  std::shared_ptr<AgentPort> get() const {
    std::lock_guard lock(mutex_);
    return port_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AgentPort> port_;
};

}  // namespace zorel_zorel_lib::brain
