#include <zorel_cloud_sdk/console.h>

#include <atomic>
#include <thread>

#include "stand_in.h"

namespace zorel_cloud_sdk {
namespace {

using cloud_test::LogCatcher;
using cloud_test::StandIn;
using cloud_test::unwrap;

const char* kOrgs =
    R"([{"id":"o-personal","name":"Me","kind":"personal","role":"owner"},)"
    R"({"id":"o-team","name":"Team","kind":"team","role":"owner"}])";

// Counts how often it is asked and what it was given.
class CountingToken : public TokenSource {
 public:
  tl::expected<std::string, ZorelError> token(const std::optional<std::string>& refused) override {
    std::lock_guard lock(mu);
    given.push_back(refused);
    return std::string("tok-") + std::to_string(given.size());
  }
  std::mutex mu;
  std::vector<std::optional<std::string>> given;
};

class ConsoleTest : public ::testing::Test {
 protected:
  ZorelConsole make(std::optional<std::string> org = std::nullopt, std::string suffix = "") {
    return ZorelConsole(std::make_shared<HttpClient>(), server.origin() + suffix, std::move(org),
                        std::make_shared<StaticToken>("secret-token"));
  }
  StandIn server;
  LogCatcher logs{"zorel_cloud_sdk::console"};
};

TEST_F(ConsoleTest, TrailingSlashesAndBearerAndOrgChoice) {
  server.reply("GET", "/console/v1/orgs", 200, kOrgs);
  server.reply("GET", "/console/v1/orgs/o-team/apps", 200,
               R"([{"id":"a1","name":null},{"id":"a2","name":"Brain","linked_at":7,"created_by_me":true}])");
  auto console = make(std::nullopt, "///");
  auto apps = unwrap(console.list_apps());
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_FALSE(apps[0].name);
  EXPECT_EQ(apps[0].linked_at, 0);
  EXPECT_FALSE(apps[0].created_by_me);
  EXPECT_EQ(apps[1].name, "Brain");
  EXPECT_EQ(apps[1].linked_at, 7);
  EXPECT_TRUE(apps[1].created_by_me);
  // The organisation is resolved once per console.
  (void)unwrap(console.list_apps());
  EXPECT_EQ(server.count("/console/v1/orgs"), 1u);
  for (const auto& s : server.seen()) EXPECT_EQ(s.authorization, "Bearer secret-token");
  EXPECT_EQ(logs.text().find("secret-token"), std::string::npos);
}

TEST_F(ConsoleTest, OrganisationChoiceTable) {
  struct Case {
    std::string orgs;
    std::optional<std::string> chosen;
  };
  std::vector<Case> cases = {
      {kOrgs, "o-team"},
      {R"([{"id":"p","name":"Me","kind":"personal","role":"owner"},{"id":"m","name":"X","kind":"team","role":"member"}])",
       "p"},
      {R"([{"id":"m","name":"X","kind":"team","role":"member"}])", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    StandIn s;
    s.reply("GET", "/console/v1/orgs", 200, c.orgs);
    LogCatcher l("zorel_cloud_sdk::console");
    ZorelConsole console(std::make_shared<HttpClient>(), s.origin(), std::nullopt,
                         std::make_shared<StaticToken>("t"));
    auto org = console.org();
    if (c.chosen) {
      EXPECT_EQ(unwrap(org), *c.chosen);
    } else {
      ASSERT_FALSE(org);
      EXPECT_EQ(org.error(), ZorelError::failed());
      EXPECT_NE(l.text().find("zorel_cloud_sdk: the account owns no organization"), std::string::npos);
      // A failed resolution is not cached: the next one asks again.
      (void)console.org();
      EXPECT_EQ(s.count("/console/v1/orgs"), 2u);
    }
  }
}

TEST_F(ConsoleTest, RefusedTokenIsAskedAgainOnce) {
  server.replies("GET", "/console/v1/orgs", {{401, ""}, {200, kOrgs}});
  auto tokens = std::make_shared<CountingToken>();
  ZorelConsole console(std::make_shared<HttpClient>(), server.origin(), std::nullopt, tokens);
  auto orgs = unwrap(console.list_orgs());
  EXPECT_EQ(orgs.size(), 2u);
  ASSERT_EQ(tokens->given.size(), 2u);
  EXPECT_FALSE(tokens->given[0]);
  EXPECT_EQ(tokens->given[1], "tok-1");
  EXPECT_EQ(server.count("/console/v1/orgs"), 2u);
  EXPECT_NE(logs.text().find("info zorel_cloud_sdk: the console refused the cached token; refreshing"),
            std::string::npos);
}

TEST_F(ConsoleTest, StatusesBecomeErrors) {
  struct Case {
    int status;
    ZorelError error;
    std::size_t requests;
    bool logged;
  };
  std::vector<Case> cases = {
      {401, ZorelError::unauthorized(), 2, false},
      {404, ZorelError::not_found(), 1, false},
      {500, ZorelError::failed(500), 1, true},
  };
  for (const auto& c : cases) {
    StandIn s;
    s.reply("GET", "/console/v1/orgs", c.status, "the body text");
    LogCatcher l("zorel_cloud_sdk::console");
    ZorelConsole console(std::make_shared<HttpClient>(), s.origin(), std::nullopt,
                         std::make_shared<StaticToken>("t"));
    auto r = console.list_orgs();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(s.count("/console/v1/orgs"), c.requests);
    EXPECT_EQ(l.text().find("error zorel_cloud_sdk: GET /console/v1/orgs answered 500") != std::string::npos,
              c.logged);
    if (c.logged) {
      EXPECT_NE(l.text().find("the body text"), std::string::npos);
    }
  }
  EXPECT_EQ(ZorelError::failed(500).message(), "failed with status 500");
  EXPECT_EQ(ZorelError::failed().message(), "failed");
  EXPECT_EQ(ZorelError::not_found().message(), "not found");
  EXPECT_EQ(ZorelError::unauthorized().message(), "unauthorized");
}

TEST_F(ConsoleTest, TransportFailureIsNotRetried) {
  std::string origin;
  {
    StandIn gone;
    origin = gone.origin();
  }
  auto tokens = std::make_shared<CountingToken>();
  ZorelConsole console(std::make_shared<HttpClient>(), origin, "org", tokens);
  auto r = console.list_orgs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZorelError::failed());
  EXPECT_EQ(tokens->given.size(), 1u);
  EXPECT_NE(logs.text().find("zorel_cloud_sdk: GET /console/v1/orgs failed to send: "), std::string::npos);
}

TEST_F(ConsoleTest, PresetOrganisationSkipsTheListAndUnsafeIdsSendNothing) {
  server.reply("GET", "/console/v1/orgs/o1/apps/app1", 200,
               R"({"id":"app1","status":"live","cloud_models":["m1"],"key":"k-secret"})");
  auto console = make("o1");
  auto app = unwrap(console.show_app("app1"));
  EXPECT_EQ(app.status, "live");
  EXPECT_EQ(app.cloud_models, std::vector<std::string>{"m1"});
  EXPECT_EQ(app.key, "k-secret");
  EXPECT_EQ(server.count("/console/v1/orgs"), 0u);
  EXPECT_EQ(logs.text().find("k-secret"), std::string::npos);

  auto bad_app = console.show_app("a/b");
  ASSERT_FALSE(bad_app);
  EXPECT_EQ(bad_app.error(), ZorelError::failed());
  auto slash_org = make("o/1");
  EXPECT_FALSE(slash_org.list_apps());
  EXPECT_FALSE(slash_org.set_cloud_models("app1", {"m"}));
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ConsoleTest, CreateAndPatchBodies) {
  server.replies("POST", "/console/v1/orgs/o1/apps",
                 {{201, R"({"id":"new-app","name":"Brain","status":"live","key":"k"})"},
                  {200, R"({"id":"","key":"k"})"},
                  {200, R"({"key":"k"})"}});
  server.reply("PATCH", "/console/v1/orgs/o1/apps/new-app", 204, "");
  auto console = make("o1");
  auto created = unwrap(console.create_app("Brain", {"m1", "m2"}));
  EXPECT_EQ(created.id, "new-app");
  EXPECT_EQ(server.seen()[0].body, R"({"name":"Brain","cloud_models":["m1","m2"]})");
  EXPECT_EQ(server.seen()[0].content_type, "application/json");

  auto empty_id = console.create_app("Brain", {});
  ASSERT_FALSE(empty_id);
  EXPECT_NE(logs.text().find("zorel_cloud_sdk: the console created an app without a usable id"), std::string::npos);
  auto no_id = console.create_app("Brain", {});
  ASSERT_FALSE(no_id);
  EXPECT_NE(logs.text().find("returned unreadable JSON: missing field `id`"), std::string::npos);

  EXPECT_TRUE(console.set_cloud_models("new-app", {"m3"}));
  EXPECT_EQ(server.seen().back().body, R"({"cloud_models":["m3"]})");
  EXPECT_EQ(server.seen().back().method, "PATCH");
}

TEST_F(ConsoleTest, ConcurrentFirstCallsFetchTheOrganisationsOnce) {
  server.reply("GET", "/console/v1/orgs", 200, kOrgs);
  auto console = make();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { ok += console.org().has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server.count("/console/v1/orgs"), 1u);
}

TEST(PathSafety, Table) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"a/b", false},  {"a b", false},        {"a%20", false},
      {"caf\xc3\xa9", false}, {"Ab-1.x_Y", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(is_path_safe(text), safe) << text;
}

TEST(Records, DecodeTable) {
  EXPECT_FALSE(decode<AppView>(R"({"id":"a"})"));  // no status
  auto minimal = decode<AppView>(R"({"status":"s"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->id.empty());
  EXPECT_FALSE(minimal->cloud_models);
  EXPECT_FALSE(minimal->key);
  EXPECT_FALSE(decode<std::vector<AppSummary>>(R"([{"id":"a"},{"id":"b","linked_at":null}])"));
  EXPECT_FALSE(decode<std::vector<AppSummary>>(R"([{"id":"a","created_by_me":null}])"));
  auto dup = decode<Org>(R"({"id":"a","id":"b","name":"n","kind":"k","role":"r"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `id`");
  EXPECT_TRUE(decode<AppView>(" {\"status\":\"s\"} \t\r\n"));
  EXPECT_FALSE(decode<AppView>("{\"status\":\"s\"} x"));
  EXPECT_FALSE(decode<AppView>(""));
  EXPECT_FALSE(decode<Org>(R"({"id":1,"name":"n","kind":"k","role":"r"})"));
}

}  // namespace
}  // namespace zorel_cloud_sdk
