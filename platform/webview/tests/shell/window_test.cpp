// The real window under a (virtual) display: the page is served over the
// custom scheme, calls commands, receives an event, and is refused what its
// capabilities do not grant. A screenshot of the screen is kept in the build
// folder.
#include <webview/shell.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <glib.h>

#include "shell/xvfb.h"
#include "test_util.h"

using webview_test::unwrap;

// Key order does not survive the page's objects; compare as plain JSON.
static nlohmann::json plain(const webview::Json& j) { return nlohmann::json::parse(j.dump()); }

namespace {

webview::Context test_context() {
  webview::Context ctx;
  ctx.info = {"Shell Test", "1.0.0", "com.example.ShellTest"};
  webview::WindowConfig w;
  w.label = "main";
  w.title = "Shell test";
  w.width = 800;
  w.height = 600;
  w.min_width = 400;
  w.min_height = 300;
  w.incognito = true;
  ctx.windows = {w};
  ctx.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  ctx.scheme = "shelltest";
  ctx.assets = &webview_test::test_page_assets();
  webview::acl::Capability cap;
  cap.id = "default";
  cap.windows = {"main"};
  cap.permissions = {"core:default", "haptics:allow-impact-feedback", "log:default"};
  ctx.acl = unwrap(webview::acl::resolve({cap}, webview::builtin_manifests(), webview::acl::Platform::Linux));
  return ctx;
}

TEST(Window, PageTalksToTheCoreOverTheBridge) {
  if (!webview_test::Xvfb::ensure()) GTEST_SKIP() << "no display and no Xvfb";
  std::string shot = std::string(WEBVIEW_TEST_OUTPUT_DIR) + "/webview_window.png";
  std::filesystem::remove(shot);

  webview::Json report;
  bool setup_ran = false;
  bool timed_out = false;
  webview::Builder builder;
  builder.plugin(webview::make_haptics_plugin())
      .setup([&](webview::AppHandle&) {
        setup_ran = true;
        return webview::Result<void>{};
      })
      .invoke_handler([&](webview::AppHandle& app, webview::Invocation& inv) {
        if (inv.command == "ping") {
          if (!inv.payload.contains("text")) return inv.responder.reject("command ping missing required key text"), true;
          return inv.responder.resolve({{"echo", inv.payload["text"]}}), true;
        }
        if (inv.command == "spawned_ping") {
          app.spawn([r = inv.responder, n = inv.payload.value("n", 0)] { r.resolve(n + 1); });
          return true;
        }
        if (inv.command == "emit_tick") {
          inv.responder.answer(app.emit("tick", {{"text", "ünïcode ✓"}}).map([] { return webview::Json(nullptr); }));
          return true;
        }
        if (inv.command == "report") {
          report = inv.payload;
          inv.responder.resolve(nullptr);
          app.spawn([shot] {
            std::string cmd = "import -window root '" + shot + "' 2>/dev/null";
            [[maybe_unused]] int rc = std::system(cmd.c_str());
            webview::quit();
          });
          return true;
        }
        return false;
      });
  guint guard = g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    webview::quit();
    return G_SOURCE_REMOVE;
  }, &timed_out);
  unwrap(builder.run(test_context()));
  if (!timed_out) g_source_remove(guard);

  ASSERT_FALSE(timed_out) << "the page never reported";
  EXPECT_TRUE(setup_ran);
  ASSERT_FALSE(report.contains("crashed")) << report.dump();
  EXPECT_EQ(plain(report["ping"]), nlohmann::json({{"ok", true}, {"value", {{"echo", "héllo ✓"}}}}));
  EXPECT_EQ(plain(report["spawned"]), nlohmann::json({{"ok", true}, {"value", 42}}));
  EXPECT_EQ(plain(report["tick"]), nlohmann::json({{"text", "ünïcode ✓"}}));
  EXPECT_EQ(plain(report["granted"]), nlohmann::json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(plain(report["refused"]), nlohmann::json({{"ok", false}, {"error", "Command plugin:haptics|vibrate not allowed by ACL"}}));
  EXPECT_EQ(plain(report["unknown"]), nlohmann::json({{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(plain(report["missing"]), nlohmann::json({{"ok", false}, {"error", "command ping missing required key text"}}));
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
}

TEST(Window, WithoutADisplayRunFailsWithOneLine) {
  // A fresh process of this test binary, so no toolkit state of another test
  // is inherited; it runs the child case below.
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("WEBVIEW_TEST_NO_DISPLAY_CHILD", "1", 1);
    execl("/proc/self/exe", "window_test", "--gtest_filter=NoDisplay.Child", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NoDisplay, Child) {
  if (!std::getenv("WEBVIEW_TEST_NO_DISPLAY_CHILD")) GTEST_SKIP() << "runs inside WithoutADisplayRunFailsWithOneLine";
  webview::Builder builder;
  auto r = builder.run(test_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open a display (no window system: is DISPLAY set?)");
}

}  // namespace
