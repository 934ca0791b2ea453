#include <zorel_zorel_lib/lib.h>

#include <cstdio>
#include <cstdlib>

#include <webview/plugins.h>
#include <webview/shell.h>

#include "context/context.h"
#include "shell/commands.h"
#include "shell/setup.h"

namespace zorel_zorel_lib {

const webview::AssetTable& web_assets();  // generated from the web build

void run() {
  webview::Builder builder;
  webview::LogSettings log;
  log.level = spdlog::level::info;
  log.targets = {{"tokenizers", spdlog::level::warn},
                 {"tessra_core", spdlog::level::warn},
                 {"tessra_nn", spdlog::level::warn},
                 {"corrin_core", spdlog::level::warn}};
  builder.plugin(webview::make_log_plugin(log))
      .plugin(webview::make_haptics_plugin())
      .plugin(webview::make_opener_plugin({/*open_links=*/true, webview::open_with_system}))
      .setup(setup::setup)
      .invoke_handler(commands::handle);

  webview::Context ctx = context::build_on_context_thread(web_assets());
  auto r = builder.run(std::move(ctx));
  if (r) return;
  const std::string setup_failure = "error encountered during setup hook: ";
  if (r.error().rfind(setup_failure, 0) == 0) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "error while running Zorel-zorel: %s\n", r.error().c_str());
  std::exit(101);
}

}  // namespace zorel_zorel_lib
