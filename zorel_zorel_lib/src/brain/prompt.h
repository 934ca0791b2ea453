// The chat agent's system prompt as the application builds it: the template
// filled for the cloud computer the feature flags report and the memory
// block of the current account's notes, and the task that sets it afresh
// after the notes or the account change.
#pragma once

#include <string>
#include <string_view>

#include <webview/app.h>

namespace zorel_zorel_lib::brain {

// The system prompt, with the computer's abilities when the feature flags
// say the user's cloud computer is usable.
std::string system_prompt_for(const webview::AppHandle& app, std::string_view memory_block);

// Starts the task that rebuilds the agent's system prompt from the notes
// (under the turn lock) and returns at once.
void refresh_prompt(const webview::AppHandle& app);
// The body of that task; blocks until the turn lock is free.
void refresh_prompt_now(const webview::AppHandle& app);

}  // namespace zorel_zorel_lib::brain
