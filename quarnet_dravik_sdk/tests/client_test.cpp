#include "quarnet_dravik_sdk/client.h"

#include <gtest/gtest.h>

#include "support/dravik_standin.h"

namespace quarnet_dravik_sdk {
namespace {

using nlohmann::ordered_json;

void expect_ok(const Result<void>& r) {
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(DravikClient, InsertPostsTheRecordWithCredentials) {
  dravik_test::Standin db;
  DravikClient client(db.base_url(), "key-1", "secret-1");
  ordered_json record;
  record["b"] = 1;
  record["a"] = "x";
  expect_ok(client.insert("pulse/model_loaded", record));
  const auto got = db.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/dravik/v1/pulse/model_loaded");
  EXPECT_EQ(got[0].api_key, "key-1");
  EXPECT_EQ(got[0].api_secret, "secret-1");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].body, R"({"record":{"b":1,"a":"x"}})");
}

TEST(DravikClient, UpsertSendsKeyThenDocOrDocOnly) {
  dravik_test::Standin db;
  DravikClient client(db.base_url(), "k", "s");
  ordered_json doc;
  doc["z"] = true;
  expect_ok(client.upsert_document("pulse_edges", doc, "a:e"));
  expect_ok(client.upsert_document("pulse_edges", doc, std::nullopt));
  const auto got = db.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/dravik/v1/collections/pulse_edges");
  EXPECT_EQ(got[0].body, R"({"key":"a:e","doc":{"z":true}})");
  EXPECT_EQ(got[1].body, R"({"doc":{"z":true}})");
  EXPECT_EQ(got[1].api_key, "k");
  EXPECT_EQ(got[1].api_secret, "s");
}

TEST(DravikClient, StatusDecidesSuccess) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true}, {204, true}, {299, true}, {300, false},
                        {404, false}, {500, false}};
  for (const auto& c : cases) {
    dravik_test::Standin db;
    db.reply("/dravik/v1/p", {c.status, "", "text/plain"});
    DravikClient client(db.base_url(), "k", "s");
    const auto r = client.insert("p", ordered_json::object());
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!r) {
      const auto* api = std::get_if<DravikError::Api>(&r.error().kind());
      ASSERT_NE(api, nullptr) << c.status;
      EXPECT_EQ(api->status, c.status);
    }
  }
}

TEST(DravikClient, ErrorAnswerCarriesItsBody) {
  dravik_test::Standin db;
  db.reply("/dravik/v1/p", {404, "not found", "text/plain"});
  DravikClient client(db.base_url(), "k", "s");
  const auto r = client.insert("p", ordered_json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "DravIK API error 404: not found");
}

TEST(DravikClient, ErrorBodyIsDecodedByItsCharset) {
  EXPECT_EQ(DravikClient::api_error({400, "text/plain; charset=ISO-8859-1", std::string("caf\xe9")})
                .message(),
            "DravIK API error 400: caf\xc3\xa9");
  EXPECT_EQ(DravikClient::api_error({400, std::nullopt, std::string("a\xffz")}).message(),
            "DravIK API error 400: a\xef\xbf\xbdz");
  EXPECT_EQ(DravikClient::api_error({502, "text/plain", std::nullopt}).message(),
            "DravIK API error 502: unreadable response body");
}

TEST(DravikClient, TransportFailureIsARequestErrorWithoutSecrets) {
  DravikClient client(dravik_test::closed_base_url(), "KEY-abc123", "SECRET-xyz789");
  const auto r = client.upsert_document("c", ordered_json::object(), "k");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(std::get_if<DravikError::Request>(&r.error().kind()), nullptr);
  const std::string text = r.error().message();
  EXPECT_TRUE(text.starts_with("request failed: ")) << text;
  EXPECT_EQ(text.find("KEY-abc123"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-xyz789"), std::string::npos);
}

TEST(DravikClient, AuthedPostAddsCredentialsThenExtraHeaders) {
  DravikClient client("http://x", "k", "s", {{"X-Extra", "1"}});
  const PostRequest r = client.authed_post("http://x/y");
  EXPECT_EQ(r.url, "http://x/y");
  const Headers want = {{"X-Dravik-Api-Key", "k"}, {"X-Dravik-Api-Secret", "s"}, {"X-Extra", "1"}};
  EXPECT_EQ(r.headers, want);
}

}  // namespace
}  // namespace quarnet_dravik_sdk
