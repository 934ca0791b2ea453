#include "window/real_window.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include <unistd.h>

#include <webview/plugins.h>
#include <webview/shell.h>

#include "context/context.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "xvfb.h"

namespace zorel_zorel_lib {
const webview::AssetTable& web_assets();  // generated from the web build
}

namespace zorel_window_test {

namespace fs = std::filesystem;

std::optional<std::string> RealWindow::cannot_run() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitizer build: the window tests run in the plain build";
#else
  if (!webview_test::Xvfb::ensure()) return "no display and no Xvfb";
  return std::nullopt;
#endif
}

RealWindow::RealWindow() {
  char tmpl[] = "/tmp/zorel-window-XXXXXX";
  base_ = mkdtemp(tmpl);
  const char* hub[] = {"HF_HOME", "HF_HUB_CACHE", "HF_HUB_OFFLINE", "HF_ENDPOINT", "HF_TOKEN", "HF_HUB_TOKEN"};
  for (const char* name : hub) save_env(name);
  save_env("XDG_DATA_HOME");
  save_env("ZOREL_DISABLE_PULSE");
  setenv("XDG_DATA_HOME", base_.c_str(), 1);
  for (const char* name : hub) unsetenv(name);
  // Usage telemetry never leaves a test.
  setenv("ZOREL_DISABLE_PULSE", "1", 1);
  offline_ = std::make_shared<webview::AppCore>();
  offline_->info = {zorel_zorel_lib::context::kProductName, zorel_zorel_lib::context::kVersion,
                    zorel_zorel_lib::context::kIdentifier};
  offline_->runtime_workers = 1;
}

RealWindow::~RealWindow() {
  offline_.reset();
  for (const auto& [name, value] : saved_env_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void RealWindow::save_env(const std::string& name) {
  if (saved_env_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void RealWindow::set_env(const std::string& name, const std::string& value) {
  save_env(name);
  setenv(name.c_str(), value.c_str(), 1);
}

fs::path RealWindow::root() const { return base_ / zorel_zorel_lib::context::kIdentifier; }

fs::path RealWindow::shots_dir() { return ZOREL_WINDOW_SHOTS_DIR; }

std::optional<std::string> RealWindow::run(const Scenario& scenario, const Prepare& prepare) {
  PageDriver driver;
  std::optional<std::string> failure;
  std::thread worker;

  webview::Builder builder;
  // As the program builds its shell, less the log plugin: that one points
  // every logger of the process at the program's log file, which would
  // outlive this test's folder. The opener hands nothing to the desktop.
  builder.plugin(webview::make_haptics_plugin())
      .plugin(webview::make_opener_plugin(
          {/*open_links=*/true, [](const std::string&) -> webview::Result<void> { return {}; }}))
      .setup([&](webview::AppHandle& app) -> webview::Result<void> {
        if (prepare) prepare(app);
        WEBVIEW_TRY(zorel_zorel_lib::setup::setup(app));
        driver.attach(app);
        worker = std::thread([&driver, &failure, &scenario, app] {
          try {
            driver.wait_for_loads(1);
            scenario(driver, app);
          } catch (const StepFailed& e) {
            failure = e.what();
          } catch (const std::exception& e) {
            failure = std::string("the scenario stopped: ") + e.what();
          }
          webview::quit();
        });
        return {};
      })
      .invoke_handler([&driver](webview::AppHandle& app, webview::Invocation& inv) {
        if (driver.handle(inv)) return true;
        return zorel_zorel_lib::commands::handle(app, inv);
      })
      .on_page_load([&driver](webview::AppHandle&, const std::string&) { driver.page_loaded(); });

  const auto started = std::chrono::steady_clock::now();
  started_at_ms_ =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto ran = builder.run(zorel_zorel_lib::context::build_on_context_thread(zorel_zorel_lib::web_assets()));
  driver.shut_down();
  if (auto loaded = driver.first_load())
    first_load_ms_ = std::chrono::duration<double, std::milli>(*loaded - started).count();
  if (worker.joinable()) worker.join();
  if (!ran) return "the program did not run: " + ran.error();
  return failure;
}

}  // namespace zorel_window_test
