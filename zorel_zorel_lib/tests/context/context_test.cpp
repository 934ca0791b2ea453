#include "context/context.h"

#include <gtest/gtest.h>

#include "context/capabilities.h"
#include "test_util.h"

namespace zorel_zorel_lib {
const webview::AssetTable& web_assets();
}

namespace zorel_zorel_lib::context {
namespace {

using zorel_test::unwrap;

TEST(Context, OneMainWindowWithItsSizesAndThePolicy) {
  auto ctx = unwrap(inner(web_assets()));
  EXPECT_EQ(ctx.info.identifier, "com.talvane.ZorelZorel");
  EXPECT_EQ(ctx.info.product_name, "Zorel");
  EXPECT_EQ(ctx.info.version, "1.0.0");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Zorel Zorel");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1000, 720));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(720, 560));
  EXPECT_TRUE(w.resizable && w.decorations && w.maximizable);
  EXPECT_EQ(ctx.csp.find("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:"), 0u);
}

TEST(Context, ThePageIsServedWithItsScriptHashes) {
  auto ctx = unwrap(inner(web_assets()));
  webview::AssetServer server(*ctx.assets, ctx.csp);
  auto page = unwrap(server.serve("/"));
  EXPECT_NE(page.csp.find("; script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(unwrap(server.serve("/settings")).body, page.body);
}

TEST(Capabilities, TheMainWindowGetsWhatTheProgramGrants) {
  auto tables = unwrap(capabilities::resolve(false));
  webview::acl::Caller main{true, "zorel://localhost/", "main", "main"};
  for (const char* ok : {"plugin:haptics|impact_feedback", "plugin:haptics|notification_feedback",
                         "plugin:haptics|selection_feedback", "plugin:opener|open_url", "plugin:window|start_dragging",
                         "plugin:log|log", "plugin:event|listen"})
    EXPECT_TRUE(webview::acl::check(tables, ok, main)) << ok;
  for (const char* no : {"plugin:haptics|vibrate", "plugin:opener|open_path", "plugin:window|close",
                         "plugin:updater|check"})
    EXPECT_FALSE(webview::acl::check(tables, no, main)) << no;
  EXPECT_FALSE(webview::acl::check(tables, "plugin:haptics|impact_feedback", {true, "", "other", "other"}));
}

TEST(Capabilities, TheUpdaterCapabilityNeedsTheUpdaterPlugin) {
  auto r = capabilities::resolve(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown permission updater:default");
}

}  // namespace
}  // namespace zorel_zorel_lib::context
