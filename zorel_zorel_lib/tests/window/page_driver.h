// Drives the web interface inside the real window from a thread of its own,
// the way a user would: scripts run in the page (through the shell's script
// runner) click buttons, type into the composer and press keys by
// dispatching DOM events, and report what they saw over the command bridge
// with the test-only command "test_report". Screenshots are taken from the
// web view itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <webview/app.h>

namespace zorel_window_test {

using Json = nlohmann::json;

// A step the page could not carry out; its text says which and why.
class StepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PageDriver {
 public:
  // How long one step may take before it counts as a hang. Only a page that
  // stopped answering ever comes near it.
  explicit PageDriver(std::chrono::seconds patience = std::chrono::seconds(90)) : patience_(patience) {}

  // The command the page reports through. Call first in the command
  // handler; true when the invocation was the report (it is answered).
  bool handle(webview::Invocation& inv);
  // From the shell's page-load notice.
  void page_loaded();
  void attach(webview::AppHandle app);
  // Makes every wait fail at once (the window is gone).
  void shut_down();

  // Runs `body`, the body of an async function, in the page, with the
  // helpers of the object `zt` in scope (see page_driver.cpp), and returns
  // what it returns (null for nothing). A thrown error becomes StepFailed.
  Json eval(const std::string& body);
  // Loads `url` (relative to the page) and waits until the new page has
  // finished loading.
  void navigate(const std::string& url);
  // Waits until at least `count` pages have finished loading.
  void wait_for_loads(std::uint64_t count);
  // The visible part of the web view as a PNG file.
  void screenshot(const std::filesystem::path& png);
  // When the first page finished loading (nothing before that).
  std::optional<std::chrono::steady_clock::time_point> first_load() const;

 private:
  std::uint64_t next_id();
  // Runs a script in the main window's page (from any thread).
  void run_script(std::string script);
  Json wait_for(std::uint64_t id, const std::string& what);
  void deliver(std::uint64_t id, Json outcome);

  std::chrono::seconds patience_;
  std::optional<webview::AppHandle> app_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 1;
  std::uint64_t loads_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_load_;
  bool gone_ = false;
  std::map<std::uint64_t, Json> outcomes_;  // {"ok": bool, "value" | "error"}
};

}  // namespace zorel_window_test
