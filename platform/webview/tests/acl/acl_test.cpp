#include <webview/acl.h>

#include <gtest/gtest.h>

#include <webview/plugins.h>

#include "test_util.h"

using webview_test::unwrap;

namespace {

webview::acl::Tables app_tables() {
  webview::acl::Capability cap;
  cap.id = "default";
  cap.windows = {"main"};
  cap.permissions = {"core:default",
                     "core:window:allow-start-dragging",
                     "haptics:allow-impact-feedback",
                     "haptics:allow-notification-feedback",
                     "haptics:allow-selection-feedback",
                     "log:default",
                     "opener:default"};
  return unwrap(webview::acl::resolve({cap}, webview::builtin_manifests(), webview::acl::Platform::Linux));
}

TEST(Acl, GrantedAndRefusedCommandsFromTheMainWindow) {
  auto tables = app_tables();
  webview::acl::Caller main{true, "app://localhost/", "main", "main"};
  struct Case {
    const char* key;
    bool served;
  } cases[] = {
      {"plugin:haptics|impact_feedback", true},   {"plugin:haptics|notification_feedback", true},
      {"plugin:haptics|selection_feedback", true}, {"plugin:haptics|vibrate", false},
      {"plugin:opener|open_url", true},           {"plugin:opener|reveal_item_in_dir", true},
      {"plugin:opener|open_path", false},         {"plugin:window|start_dragging", true},
      {"plugin:window|close", false},             {"plugin:window|set_size", false},
      {"plugin:window|title", true},              {"plugin:event|listen", true},
      {"plugin:log|log", true},                   {"plugin:updater|check", false},
      {"local_ask", false},                       {"plugin:haptics|impact_feedback ", false},
  };
  for (const auto& c : cases) {
    auto r = webview::acl::check(tables, c.key, main);
    EXPECT_EQ(bool(r), c.served) << c.key;
    if (!r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Acl, OtherWindowsAndRemotePagesAreRefused) {
  auto tables = app_tables();
  EXPECT_FALSE(webview::acl::check(tables, "plugin:haptics|impact_feedback", {true, "", "other", "other"}));
  EXPECT_FALSE(webview::acl::check(tables, "plugin:haptics|impact_feedback", {false, "https://x.example/", "main", "main"}));
}

TEST(Acl, EveryGrantIsSingleAndTheOpenerScopeIsGlobal) {
  auto tables = app_tables();
  for (const auto& [key, grants] : tables.allowed) EXPECT_EQ(grants.size(), 1u) << key;
  EXPECT_TRUE(tables.denied.empty());
  ASSERT_EQ(tables.global_scopes.count("opener"), 1u);
  const auto& allow = tables.global_scopes.at("opener").allow;
  ASSERT_EQ(allow.size(), 4u);
  EXPECT_EQ(allow[0], webview::acl::Value({{"url", "mailto:*"}}));
}

TEST(Acl, DenyWinsOverAllow) {
  webview::acl::Capability cap;
  cap.windows = {"main"};
  cap.permissions = {"haptics:allow-vibrate", "haptics:deny-vibrate"};
  auto tables = unwrap(webview::acl::resolve({cap}, webview::builtin_manifests(), webview::acl::Platform::Linux));
  EXPECT_FALSE(webview::acl::check(tables, "plugin:haptics|vibrate", {true, "", "main", "main"}));
}

TEST(Acl, CapabilitiesForOtherPlatformsAreSkippedAndUnknownIdsFail) {
  webview::acl::Capability mac;
  mac.windows = {"main"};
  mac.permissions = {"haptics:allow-vibrate"};
  mac.platforms = std::vector{webview::acl::Platform::MacOS};
  auto tables = unwrap(webview::acl::resolve({mac}, webview::builtin_manifests(), webview::acl::Platform::Linux));
  EXPECT_TRUE(tables.allowed.empty());
  webview::acl::Capability bad;
  bad.permissions = {"updater:default"};
  auto r = webview::acl::resolve({bad}, webview::builtin_manifests(), webview::acl::Platform::Linux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown permission updater:default");
}

TEST(Glob, Wildcards) {
  using webview::acl::glob_match;
  EXPECT_TRUE(glob_match("https://*", "https://example.com/a"));
  EXPECT_FALSE(glob_match("https://*", "http://example.com"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
}

}  // namespace
