// Helpers shared by the application library's tests: an application handle
// over a scratch data folder, and the one way to unwrap a Result.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <webview/app.h>

#include "account/settings.h"

namespace zorel_test {

template <class T>
T unwrap(webview::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error();
    throw std::runtime_error(r.error());
  }
  return std::move(*r);
}

inline void unwrap(webview::Result<void> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error();
    throw std::runtime_error(r.error());
  }
}

// A scratch XDG data home with the application's identifier; the data root
// is root() and nothing exists until the code creates it.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorel-test-XXXXXX";
    base_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", base_.c_str(), 1);
    core_ = std::make_shared<webview::AppCore>();
    core_->info = {"Zorel", "1.0.0", "com.talvane.ZorelZorel"};
    core_->runtime_workers = 2;
  }
  void TearDown() override {
    // Background tasks a test started (a flag refresh after sign-in, say) hold
    // the application; let them finish before the fixture's stand-in servers,
    // log catchers and folder go away under them.
    for (int i = 0; i < 400 && core_.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    core_.reset();
    std::error_code ec;
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(base_, ec);
  }
  webview::AppHandle app() const { return webview::AppHandle(core_); }
  std::filesystem::path root() const { return base_ / "com.talvane.ZorelZorel"; }
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string get(const std::filesystem::path& p) {
    return zorel_zorel_lib::settings::read_text(p).value_or("<missing>");
  }

  std::filesystem::path base_;
  std::shared_ptr<webview::AppCore> core_;
};

// Sends one command through the shell's dispatch, as the page does, and
// waits for its answer; "no answer" when none came within 30 s (a hang).
inline webview::Result<webview::Json> call_command(webview::AppHandle app, const std::string& name,
                                                   webview::Json payload) {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<webview::Result<webview::Json>> value;
  };
  auto answer = std::make_shared<Answer>();
  webview::Invocation inv{name, std::move(payload), "main", true, "zorel://localhost/",
                          webview::Responder([answer](webview::Result<webview::Json> r) {
                            std::lock_guard lock(answer->m);
                            answer->value = std::move(r);
                            answer->cv.notify_all();
                          })};
  webview::dispatch(app, std::move(inv));
  std::unique_lock lock(answer->m);
  answer->cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer->value.has_value(); });
  if (!answer->value) return webview::fail("no answer");
  return *answer->value;
}

}  // namespace zorel_test
