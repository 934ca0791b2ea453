// The setup hook: prepares the data folder and the model-hub variables,
// creates every managed state, and points the stores at the signed-in
// account's folder.
#pragma once

#include <filesystem>

#include <webview/app.h>

namespace zorel_zorel_lib::setup {

// Sets the variable to `dir` (creating it) unless the environment already
// holds it, with any value, the empty one included.
[[nodiscard]] webview::Result<void> set_dir_if_unset(const char* name, const std::filesystem::path& dir);

// Creates the data folder and sets HF_HOME and HF_HUB_CACHE when unset.
[[nodiscard]] webview::Result<void> setup_filesystem(const webview::AppHandle& app);

// The hook the shell calls once, on the main thread, after the window exists.
[[nodiscard]] webview::Result<void> setup(webview::AppHandle& app);

}  // namespace zorel_zorel_lib::setup
