#include "context/context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "context/capabilities.h"
#include "net/services.h"
#include "test_util.h"

namespace zorel_zorel_lib {
const webview::AssetTable& web_assets();
}

namespace zorel_zorel_lib::context {
namespace {

using zorel_test::unwrap;

const UpdaterSettings kUpdater{std::string("https://updates.example.test") + kUpdatePath,
                               "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk="};

TEST(Context, NamesVersionAndIdentifier) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  EXPECT_EQ(ctx.info.identifier, "com.talvane.ZorelZorel");
  EXPECT_EQ(ctx.info.product_name, "Zorel");
  EXPECT_EQ(ctx.info.version, "1.0.0");
}

TEST(Context, TheOneWindowHasTheConfiguredKeysAndTheShellDefaultsElsewhere) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Zorel Zorel");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1000, 720));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(720, 560));
  EXPECT_EQ(std::make_pair(w.max_width, w.max_height), std::make_pair(0, 0));  // not set
  struct Flag {
    const char* key;
    bool value, expected;
  };
  for (const Flag& f : {Flag{"center", w.center, false}, Flag{"resizable", w.resizable, true},
                        Flag{"maximizable", w.maximizable, true}, Flag{"minimizable", w.minimizable, true},
                        Flag{"closable", w.closable, true}, Flag{"decorations", w.decorations, true},
                        Flag{"transparent", w.transparent, false}, Flag{"shadow", w.shadow, true},
                        Flag{"visible", w.visible, true}, Flag{"focus", w.focus, true},
                        Flag{"fullscreen", w.fullscreen, false}, Flag{"maximized", w.maximized, false},
                        Flag{"alwaysOnTop", w.always_on_top, false}, Flag{"skipTaskbar", w.skip_taskbar, false},
                        Flag{"dragDropEnabled", w.drag_drop_enabled, true},
                        Flag{"zoomHotkeysEnabled", w.zoom_hotkeys_enabled, false},
                        Flag{"incognito", w.incognito, false}, Flag{"devtools", w.devtools, false}})
    EXPECT_EQ(f.value, f.expected) << f.key;
}

TEST(Context, SecuritySettings) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost");
  EXPECT_FALSE(ctx.security.dev_csp);
  EXPECT_FALSE(ctx.security.freeze_prototype);
  EXPECT_TRUE(ctx.security.allow_csp_changes);
  EXPECT_FALSE(ctx.security.asset_protocol);
  EXPECT_TRUE(ctx.security.asset_scope.empty());
  EXPECT_EQ(ctx.security.pattern, "direct");
  EXPECT_FALSE(ctx.global_api_object || ctx.macos_private_api || ctx.register_app_id);
}

TEST(Context, BuildPathsAndPackaging) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  EXPECT_EQ(ctx.build.dev_url, "http://localhost:1430/");
  EXPECT_EQ(ctx.build.frontend_dist, "../dist");
  EXPECT_TRUE(ctx.bundle.active);
  EXPECT_EQ(ctx.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Context, PackageDescription) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  EXPECT_EQ(ctx.package.name, "Zorel");
  EXPECT_EQ(std::make_tuple(ctx.package.version.major, ctx.package.version.minor, ctx.package.version.patch),
            std::make_tuple(1u, 0u, 0u));
  EXPECT_TRUE(ctx.package.version.pre.empty() && ctx.package.version.build.empty());
  EXPECT_FALSE(ctx.package.authors.empty());
  EXPECT_EQ(ctx.package.description,
            "Zorel-zorel: a private assistant that answers on the device and hands bigger jobs to an Zorel mirror");
  EXPECT_EQ(ctx.package.package_name, "zorel-zorel");
}

TEST(Context, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"1.0.0", true}, Case{"0.10.2-rc.1+build.5", true}, Case{"1.2.3+sha.abc", true},
                        Case{"1.0", false}, Case{"01.0.0", false}, Case{"1.0.0-", false}, Case{"1.0.0-a..b", false},
                        Case{"v1.0.0", false}, Case{"1.0.0 ", false}, Case{"", false}})
    EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  auto v = parse_semver("0.10.2-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::make_tuple(v->major, v->minor, v->patch, v->pre, v->build),
            std::make_tuple(0u, 10u, 2u, std::string("rc.1"), std::string("build.5")));
}

// The window icon is the first packaging PNG, decoded to RGBA rows from the top.
TEST(Context, TheWindowIconIsTheDecodedFirstIconFile) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  ASSERT_EQ(std::make_pair(ctx.icon.width, ctx.icon.height), std::make_pair(32, 32));
  ASSERT_EQ(ctx.icon.rgba.size(), 4096u);
  const char* src = std::getenv("ZOREL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string png = std::string(src) + "/zorel_zorel_lib/icons/32x32.png";
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &err);
  ASSERT_NE(pixbuf, nullptr) << (err ? err->message : png);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(0, std::memcmp(px + y * stride, ctx.icon.rgba.data() + y * 128, 128)) << "row " << y;
  g_object_unref(pixbuf);
  // Opaque, green at the corner, the cream face in the middle.
  auto at = [&](int x, int y) { return ctx.icon.rgba.data() + (y * 32 + x) * 4; };
  EXPECT_EQ(at(0, 0)[3], 255);
  EXPECT_GT(at(0, 0)[1], at(0, 0)[0] + 50);
  EXPECT_GT(at(16, 24)[0], 200);
  EXPECT_GT(at(16, 24)[1], 200);
}

TEST(Context, UpdaterSettingsHoldOneUnexpandedEndpointAndTheKey) {
  auto ctx = unwrap(inner(web_assets(), kUpdater));
  ASSERT_TRUE(ctx.plugin_config.is_object());
  ASSERT_EQ(ctx.plugin_config.size(), 1u);
  const auto& updater = ctx.plugin_config.at("updater");
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));  // nothing else, in this order
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_EQ(endpoint, "https://updates.example.test/api/zorel-zorel/update/{{target}}/{{arch}}/{{current_version}}");
  for (const char* placeholder : {"{{target}}", "{{arch}}", "{{current_version}}"})
    EXPECT_NE(endpoint.find(placeholder), std::string::npos) << placeholder;
  EXPECT_EQ(updater["pubkey"], kUpdater.pubkey);
  EXPECT_EQ(ctx.security.capabilities, (std::vector<std::string>{"default", "desktop-direct"}));
}

TEST(Context, ABuildWithoutUpdateSettingsCarriesNoUpdater) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
  EXPECT_TRUE(ctx.plugin_config.empty());
  EXPECT_EQ(ctx.security.capabilities, (std::vector<std::string>{"default"}));
  webview::acl::Caller main{true, "zorel://localhost/", "main", "main"};
  EXPECT_FALSE(webview::acl::check(ctx.acl, "plugin:updater|check", main));
}

// The self-update component reads its endpoint and key from the context the
// program runs with.
TEST(Context, TheUpdaterReadsItsSettingsFromTheRunningContext) {
  auto ctx = unwrap(inner(web_assets(), kUpdater));
  auto core = std::make_shared<webview::AppCore>();
  core->plugin_config = ctx.plugin_config;
  auto s = net::services(webview::AppHandle(core));
  EXPECT_EQ(s.update_endpoint, kUpdater.endpoint);
  EXPECT_EQ(s.update_pubkey, kUpdater.pubkey);

  auto bare = std::make_shared<webview::AppCore>();
  auto none = net::services(webview::AppHandle(bare));
  EXPECT_TRUE(none.update_endpoint.empty());
  EXPECT_TRUE(none.update_pubkey.empty());
}

TEST(Context, ThePageIsServedWithItsScriptHashes) {
  auto ctx = unwrap(inner(web_assets(), std::nullopt));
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

TEST(Capabilities, ADirectBuildServesTheUpdaterCommandsToTheMainWindowOnly) {
  auto tables = unwrap(capabilities::resolve(true));
  webview::acl::Caller main{true, "zorel://localhost/", "main", "main"};
  for (const char* ok : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                         "plugin:updater|download_and_install", "plugin:haptics|impact_feedback"})
    EXPECT_TRUE(webview::acl::check(tables, ok, main)) << ok;
  EXPECT_FALSE(webview::acl::check(tables, "plugin:updater|check", {true, "", "other", "other"}));
  EXPECT_FALSE(webview::acl::check(tables, "plugin:haptics|vibrate", main));
  EXPECT_EQ(tables.allowed.count("plugin:updater|check"), 1u);
  EXPECT_EQ(tables.allowed.size(), unwrap(capabilities::resolve(false)).allowed.size() + 4);
}

}  // namespace
}  // namespace zorel_zorel_lib::context
