#include "brain/prompt.h"

#include <optional>

// The feature flags are declared by their own module where the tree has one,
// by the account module before that.
#include "flags/flags.h"
#include "brain/agent.h"
#include "brain/memory.h"
#include "brain/turn.h"

namespace zorel_zorel_lib::brain {

std::string system_prompt_for(const webview::AppHandle& app, std::string_view memory_block) {
  return system_prompt(flags::zorel_zorel_ready(app), memory_block);
}

void refresh_prompt_now(const webview::AppHandle& app) {
  std::optional<rt::SemaphorePermit> permit;
  if (auto lock = app.state<TurnLock>()) permit = lock->acquire();
  auto store = app.state<MemoryStore>();
  std::string prompt = system_prompt_for(app, store ? store->prompt_block(kPromptBudget) : std::string());
  // Without a registered agent there is no model to give the prompt to.
  if (auto link = app.state<AgentLink>())
    if (auto agent = link->get()) agent->set_system_prompt(prompt);
}

void refresh_prompt(const webview::AppHandle& app) {
  app.spawn([app] { refresh_prompt_now(app); });
}

}  // namespace zorel_zorel_lib::brain
