#include "shell/setup.h"

#include <cstdlib>

#include <webview/log.h>
#include <webview/task_pool.h>

#include "account/account.h"
#include "account/settings.h"
#include "account/sign_in.h"
#include "brain/device.h"
#include "brain/link.h"
#include "brain/tamsin_port.h"
#include "delegate/mirror.h"
#include "flags/flags.h"
#include "state/states.h"
#include "update/update.h"

namespace zorel_zorel_lib::setup {

namespace fs = std::filesystem;

webview::Result<void> set_dir_if_unset(const char* name, const fs::path& dir) {
  if (std::getenv(name)) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return webview::fail(ec.message());
  setenv(name, dir.c_str(), 1);
  webview::logger("zorel_zorel_lib::setup")->info("{} = {}", name, dir.string());
  return {};
}

webview::Result<void> setup_filesystem(const webview::AppHandle& app) {
  fs::path data = WEBVIEW_TRY(app.app_data_dir());
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return webview::fail(ec.message());
  fs::path models = data / "models";
  WEBVIEW_TRY(set_dir_if_unset("HF_HOME", models));
  WEBVIEW_TRY(set_dir_if_unset("HF_HUB_CACHE", models / "hub"));
  return {};
}

webview::Result<void> setup(webview::AppHandle& app) {
  WEBVIEW_TRY(setup_filesystem(app));
  // The chat agent, registered as TamsinState and as the brain's agent.
  brain::install_agent(app);
  app.manage(std::make_shared<CloudState>());
  fs::path scope = account::scope_dir(app);
  app.manage(std::make_shared<Conversations>(scope / "sessions"));
  app.manage(std::make_shared<MemoryStore>(scope / "memory", 50));
  app.manage(std::make_shared<TurnLock>());
  app.manage(std::make_shared<brain::device::TurnOrder>());
  app.manage(std::make_shared<AbandonedTurns>());
  app.manage(std::make_shared<Telemetry>());
  // Signing in links an app the user already has, creating none.
  app.manage(std::make_shared<account::CloudBrainLink>(account::CloudBrainLink{
      [](const webview::AppHandle& a) -> webview::Result<void> {
        WEBVIEW_TRY(brain::cloud::link(a, false));
        return {};
      }}));
  // A flag refresh that finds the cloud computer switched on asks for its
  // status too.
  app.manage(std::make_shared<flags::ComputerStatus>(
      flags::ComputerStatus{[](const webview::AppHandle& a) { mirror::refresh_status(a); }}));
  update::init(app);
  brain::cloud::drop_orphan_key(app);
  // apply_scope needs nothing from the main thread, so waiting for it here
  // cannot block itself.
  app.runtime().block_on([&] { account::apply_scope(app); });
  // Nobody waits for the flags: start-up never waits for the network.
  app.spawn([app] { flags::refresh(app); });
  return {};
}

}  // namespace zorel_zorel_lib::setup
