// The desktop program: builds the shell with its plugins, the setup hook and
// the command handler, builds the generated context, and runs the window.
#pragma once

namespace zorel_zorel_lib {

// Returns only if the shell's run returns; failures stop the process with
// their one-line message (status 101, or 1 for a failed setup hook).
void run();

}  // namespace zorel_zorel_lib
