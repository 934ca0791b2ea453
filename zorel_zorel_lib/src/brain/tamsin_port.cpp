#include "brain/tamsin_port.h"

#include <tamsin_agent_shell/sink.h>

#include "account/account.h"
#include "brain/prompt.h"
#include "state/states.h"

namespace zorel_zorel_lib::brain {

bool TamsinPort::ready() { return agent_->ready(); }

webview::Result<std::string> TamsinPort::generate(const std::vector<ChatMessage>& messages,
                                                  const GenerateSettings& settings) {
  auto answer = agent_->generate(to_engine(messages), to_sampling(settings));
  if (!answer) return webview::fail(answer.error().message());
  return std::move(*answer);
}

void TamsinPort::set_system_prompt(const std::string& prompt) { agent_->set_system_prompt(prompt); }

zorel::ChatMessage to_engine(const ChatMessage& m) {
  switch (m.role) {
    case ChatRole::System: return zorel::ChatMessage::system(m.content);
    case ChatRole::Assistant: return zorel::ChatMessage::assistant(m.content);
    default: return zorel::ChatMessage::user(m.content);
  }
}

std::vector<zorel::ChatMessage> to_engine(const std::vector<ChatMessage>& messages) {
  std::vector<zorel::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(to_engine(m));
  return out;
}

zorel::SamplingConfig to_sampling(const GenerateSettings& s) {
  zorel::SamplingConfig c;
  if (s.temperature) c.temperature = *s.temperature;
  if (s.top_p) c.top_p = *s.top_p;
  if (s.top_k && *s.top_k >= 0) c.top_k = static_cast<std::uint64_t>(*s.top_k);
  if (s.min_p) c.min_p = *s.min_p;
  if (s.max_new_tokens && *s.max_new_tokens >= 0) c.max_tokens = static_cast<std::uint64_t>(*s.max_new_tokens);
  c.frequency_penalty = s.frequency_penalty;
  c.presence_penalty = s.presence_penalty;
  return c;
}

std::shared_ptr<Tamsin> install_agent(const webview::AppHandle& app, std::shared_ptr<zorel::ChatEngine> engine) {
  auto agent = Tamsin::with_sink(std::make_unique<tamsin_agent_shell::ShellSink>(app), std::move(engine));
  app.manage(std::make_shared<TamsinState>(TamsinState{agent}));
  auto link = app.state<AgentLink>();
  if (!link) {
    link = std::make_shared<AgentLink>();
    app.manage(link);
    link = app.state<AgentLink>();
  }
  link->set(std::make_shared<TamsinPort>(agent));
  // Account changes refresh the agent's prompt through this registration.
  app.manage(std::make_shared<account::PromptRefresh>(account::PromptRefresh{refresh_prompt}));
  return agent;
}

}  // namespace zorel_zorel_lib::brain
