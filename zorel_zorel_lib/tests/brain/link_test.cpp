#include "brain/link.h"

#include "account/files.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::brain::cloud {
namespace {

using zorel_test::unwrap;

const char* kOrgs =
    R"([{"id":"team","name":"T","kind":"team","role":"owner"},{"id":"me","name":"Me","kind":"personal","role":"owner"}])";
const char* kApps = "/console/v1/orgs/me/apps";

class LinkTest : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    services_->cloud = svc_.origin();
    sign_in_as("a@b.c", "tok-secret");
    svc_.reply("GET", "/console/v1/orgs", 200, kOrgs);
  }
  std::optional<CloudBrain> stored() { return load_brain(app()); }
};

TEST_F(LinkTest, FindsTheUsersOwnAppAndAddsTheCloudModel) {
  svc_.reply("GET", kApps, 200,
             R"([{"id":"x","name":"Zorel Brain","created_by_me":false},{"id":"y","name":"zorel brain","created_by_me":true},)"
             R"({"id":"b1","name":"Zorel Brain","created_by_me":true},{"id":"b2","name":"Zorel Brain","created_by_me":true}])");
  svc_.reply("GET", std::string(kApps) + "/b1", 200, R"({"id":"b1","status":"live","cloud_models":["other"],"key":" k1 "})");
  svc_.reply("PATCH", std::string(kApps) + "/b1", 200, "");
  EXPECT_TRUE(unwrap(link(app(), false)));
  auto b = stored();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->org_id, "me");
  EXPECT_EQ(b->app_id, "b1");
  EXPECT_EQ(b->key, " k1 ");  // stored as the console gave it
  EXPECT_EQ(svc_.seen().back().body, R"({"cloud_models":["other","zorel-corvath"]})");
  for (const auto& s : svc_.seen()) EXPECT_EQ(s.authorization, "Bearer tok-secret");
  EXPECT_EQ(logs_.text().find("tok-secret"), std::string::npos);
  EXPECT_EQ(logs_.text().find("k1"), std::string::npos);
  EXPECT_EQ(brain_status(app()).dump(), R"({"cloud":true})");
  EXPECT_EQ(brain_disconnect_cloud(app()).dump(), R"({"cloud":false})");
  EXPECT_EQ(brain_disconnect_cloud(app()).dump(), R"({"cloud":false})");
}

TEST_F(LinkTest, NoAppLinksNothingUnlessAskedToCreate) {
  svc_.reply("GET", kApps, 200, "[]");
  svc_.reply("POST", kApps, 201, R"({"id":"new1","key":"  "})");
  svc_.reply("GET", std::string(kApps) + "/new1", 200, R"({"status":"live","key":"k2"})");
  EXPECT_FALSE(unwrap(link(app(), false)));
  EXPECT_EQ(svc_.count(kApps), 1u);
  EXPECT_FALSE(stored());
  EXPECT_TRUE(unwrap(link(app(), true)));
  EXPECT_EQ(stored()->key, "k2");
  bool posted = false;
  for (const auto& s : svc_.seen())
    if (s.method == "POST") {
      posted = true;
      EXPECT_EQ(s.body, R"({"name":"Zorel Brain","cloud_models":["zorel-corvath"]})");
    }
  EXPECT_TRUE(posted);
}

TEST_F(LinkTest, FailuresGiveTheirTextsAndLeaveTheBindingAlone) {
  unwrap(settings::save(app(), "cloud_brain.json",
                        nlohmann::ordered_json{{"org_id", "o"}, {"app_id", "a"}, {"key", "old"}}));
  struct Case {
    const char* name;
    std::function<void(zorel_test::StandIn&)> setup;
    bool create;
    std::string error;
  };
  std::vector<Case> cases = {
      {"refused", [](auto& s) { s.reply("GET", "/console/v1/orgs", 401, ""); }, false,
       "Sign in again, then connect the cloud brain."},
      {"down", [](auto& s) { s.reply("GET", "/console/v1/orgs", 500, "oops"); }, false,
       "Talvane couldn't set up the cloud brain. Try again."},
      {"no personal org",
       [](auto& s) { s.reply("GET", "/console/v1/orgs", 200, R"([{"id":"t","name":"T","kind":"team","role":"owner"}])"); },
       false, "Your Personal org isn't ready yet. Try again."},
      {"blank key",
       [](auto& s) {
         s.reply("GET", kApps, 200, R"([{"id":"b1","name":"Zorel Brain","created_by_me":true}])");
         s.reply("GET", std::string(kApps) + "/b1", 200, R"({"status":"live","cloud_models":["zorel-corvath"],"key":"  "})");
       },
       false, "Talvane didn't share the brain's key. Try again."},
      {"created id with a slash",
       [](auto& s) {
         s.reply("GET", kApps, 200, "[]");
         s.reply("POST", kApps, 201, R"({"id":"a/b","key":"k"})");
       },
       true, "Talvane couldn't set up the cloud brain. Try again."},
  };
  for (const auto& c : cases) {
    svc_.reply("GET", "/console/v1/orgs", 200, kOrgs);
    c.setup(svc_);
    auto r = link(app(), c.create);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(stored()->key, "old") << c.name;
  }
  // No PATCH for an app that already lists the model.
  for (const auto& s : svc_.seen()) EXPECT_NE(s.method, "PATCH");
}

TEST_F(LinkTest, SignedOutAndOrphanKey) {
  unwrap(settings::save(app(), "cloud_brain.json",
                        nlohmann::ordered_json{{"org_id", "o"}, {"app_id", "a"}, {"key", "k"}}));
  drop_orphan_key(app());
  EXPECT_TRUE(stored());
  settings::remove(app(), "account.json");
  auto r = link(app(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign in to your Zorel account first.");
  EXPECT_FALSE(status(app()));
  drop_orphan_key(app());
  EXPECT_FALSE(stored());
}

TEST(NeedsModels, Table) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(needs_models(std::nullopt));
  EXPECT_FALSE(needs_models(V{"a", "zorel-corvath"}));
  EXPECT_EQ(needs_models(V{}), (V{"zorel-corvath"}));
  EXPECT_EQ(needs_models(V{"a"}), (V{"a", "zorel-corvath"}));
}

}  // namespace
}  // namespace zorel_zorel_lib::brain::cloud
