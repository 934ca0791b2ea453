// The desktop program as it starts for a user, in a real window on a
// (virtual) display: the generated context with the built web interface, the
// shell's plugins, the setup hook and the command table, over a scratch data
// folder. A scenario drives the page from a thread of its own while the main
// thread runs the window.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <webview/app.h>

#include "window/page_driver.h"

namespace zorel_window_test {

class RealWindow {
 public:
  // Why the window cannot be shown here, if it cannot: no display and no
  // Xvfb, or a sanitizer build (the toolkit's and the web engine's own
  // process-lifetime allocations would read as leaks; what these tests check
  // is the page, not memory).
  static std::optional<std::string> cannot_run();

  // Makes a scratch XDG data home and clears the model-hub variables, so the
  // setup hook puts the hub cache inside the data folder.
  RealWindow();
  // Restores the environment and removes the scratch folder.
  ~RealWindow();
  RealWindow(const RealWindow&) = delete;
  RealWindow& operator=(const RealWindow&) = delete;

  // The application's data folder (nothing exists until something makes it).
  std::filesystem::path root() const;
  // A handle over a bare application core with the program's identifier, for
  // preparing files with the program's own stores before it starts.
  webview::AppHandle offline() const { return webview::AppHandle(offline_); }
  // Sets an environment variable until the window is gone.
  void set_env(const std::string& name, const std::string& value);

  using Scenario = std::function<void(PageDriver&, const webview::AppHandle&)>;
  // Called in the setup hook before the program's own (managed states that
  // must win over the program's, such as the services' addresses).
  using Prepare = std::function<void(const webview::AppHandle&)>;

  // Runs the program until the scenario ends; returns what went wrong (the
  // failed step, a failed start), or nothing when the scenario ran through.
  std::optional<std::string> run(const Scenario& scenario, const Prepare& prepare = {});

  // From the start of the last run to its first finished page load, in
  // milliseconds (a figure to report, never a limit).
  std::optional<double> first_load_ms() const { return first_load_ms_; }
  // Wall-clock start of the last run, in milliseconds since the Unix epoch
  // (to compare with the page's performance.timeOrigin).
  double started_at_ms() const { return started_at_ms_; }

  // The folder screenshots go to (the build folder).
  static std::filesystem::path shots_dir();

 private:
  void save_env(const std::string& name);

  std::filesystem::path base_;
  std::shared_ptr<webview::AppCore> offline_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::optional<double> first_load_ms_;
  double started_at_ms_ = 0;
};

}  // namespace zorel_window_test
