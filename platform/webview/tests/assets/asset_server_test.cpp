#include <webview/assets.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

using webview_test::unwrap;

namespace {

const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string sha256_b64(const std::string& s) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(s.data()), s.size());
  guint8 d[32];
  gsize n = 32;
  g_checksum_get_digest(c, d, &n);
  g_checksum_free(c);
  gchar* b = g_base64_encode(d, n);
  std::string out = b;
  g_free(b);
  return out;
}

TEST(AssetServer, UnknownPathsAndTheRootAllGiveThePage) {
  webview::AssetServer server(webview_test::test_page_assets(), kPolicy);
  auto page = unwrap(server.serve("/index.html"));
  for (const char* path : {"", "/", "/settings", "/a/b/c", "index.html"}) {
    auto r = unwrap(server.serve(path));
    EXPECT_EQ(r.key, "/index.html") << path;
    EXPECT_EQ(r.body, page.body) << path;
    EXPECT_EQ(r.mime_type, "text/html") << path;
  }
  EXPECT_NE(text(page.body).find("<div id=\"root\">"), std::string::npos);
}

TEST(AssetServer, ScriptAndStyleComeWithTheirTypesAndNoPolicy) {
  webview::AssetServer server(webview_test::test_page_assets(), kPolicy);
  auto js = unwrap(server.serve("/assets/test.js"));
  EXPECT_EQ(js.mime_type, "text/javascript");
  EXPECT_TRUE(js.csp.empty());
  EXPECT_NE(text(js.body).find("__WEBVIEW_INTERNALS__"), std::string::npos);
  auto css = unwrap(server.serve("/assets/test.css"));
  EXPECT_EQ(css.mime_type, "text/css");
}

TEST(AssetServer, PagePolicyAddsTheScriptHashToSelf) {
  webview::AssetServer server(webview_test::test_page_assets(), kPolicy);
  auto js = unwrap(server.serve("/assets/test.js"));
  auto page = unwrap(server.serve("/"));
  std::string expected = std::string(kPolicy) + "; script-src 'self' 'sha256-" + sha256_b64(text(js.body)) + "'";
  EXPECT_EQ(page.csp, expected);
}

TEST(AssetServer, StoredSizesMatchTheTable) {
  const auto& table = webview_test::test_page_assets();
  ASSERT_EQ(table.assets.size(), 3u);
  for (const auto& a : table.assets) {
    auto body = unwrap(webview::brotli_decompress({a.data, a.size}, a.original_size));
    EXPECT_EQ(body.size(), a.original_size) << a.key;
  }
}

TEST(Brotli, CorruptTruncatedAndOversizedStreamsFail) {
  const auto& a = webview_test::test_page_assets().assets[0];
  std::vector<std::uint8_t> bytes(a.data, a.data + a.size);
  EXPECT_FALSE(webview::brotli_decompress({bytes.data(), bytes.size() / 2}, a.original_size));
  EXPECT_FALSE(webview::brotli_decompress({bytes.data(), bytes.size()}, a.original_size - 1));
  std::vector<std::uint8_t> junk(64, 0xff);
  EXPECT_FALSE(webview::brotli_decompress(junk, 1 << 20));
}

TEST(MimeType, ByExtension) {
  EXPECT_EQ(webview::mime_type_for("/a.html"), "text/html");
  EXPECT_EQ(webview::mime_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(webview::mime_type_for("/a.css"), "text/css");
  EXPECT_EQ(webview::mime_type_for("/noext"), "application/octet-stream");
}

}  // namespace
