#include <webview/app.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Paths, DataFolderFollowsTheBaseDirectoryRules) {
  auto core = std::make_shared<webview::AppCore>();
  core->info.identifier = "com.example.App";
  webview::AppHandle app(core);
  std::string old_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(app.app_data_dir().value_or(""), "/data/com.example.App");
  EXPECT_EQ(app.app_log_dir().value_or(""), "/data/com.example.App/logs");
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app.app_data_dir().value_or(""), "/home/u/.local/share/com.example.App");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(app.app_data_dir());

  if (!old_xdg.empty()) setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
  if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
