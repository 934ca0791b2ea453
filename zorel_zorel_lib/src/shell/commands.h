// The command handler: the 41 commands of the page, each with its argument
// keys, the states it takes, where it runs (inline on the main thread or as
// a task on the async runtime) and its operation.
#pragma once

#include <string_view>
#include <vector>

#include <webview/app.h>

namespace zorel_zorel_lib::commands {

struct CommandInfo {
  const char* name;
  bool spawned;
};

// Every command of the table, in table order.
const std::vector<CommandInfo>& table();

// Returns false for a name outside the table (exact, case-sensitive match);
// otherwise answers the invocation now (inline commands and their argument
// failures) or from a task. Never blocks on a spawned task.
bool handle(webview::AppHandle& app, webview::Invocation& inv);

}  // namespace zorel_zorel_lib::commands
