#include "flags/flags.h"

#include <gtest/gtest.h>

#include <atomic>

#include "account/account.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::flags {
namespace {

namespace fs = std::filesystem;
using zorel_test::unwrap;

constexpr const char* kFlags = "/v1/client/flags";

class Flags : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    app().manage(std::make_shared<ComputerStatus>(ComputerStatus{[this](const webview::AppHandle&) { ++status_refreshes; }}));
  }
  fs::path flags_of(const std::string& email) const { return folder_of(email) / "flags.json"; }
  std::atomic<int> status_refreshes{0};
};

TEST_F(Flags, OnlyBooleanFlagsAreKeptSortedAndTheComputerStateStays) {
  sign_in_as("me@example.com", "tok-SECRET");
  put(flags_of("me@example.com"), R"({"flags": {"old": true}, "computer": "ready"})");
  svc_.reply("GET", kFlags, 200, R"({"flags":{"zorel_zorel":true,"yes":"yes","one":1,"nil":null,"arr":[],"b":false},"x":1})");
  refresh(app());
  EXPECT_EQ(get(flags_of("me@example.com")),
            "{\n  \"flags\": {\n    \"b\": false,\n    \"zorel_zorel\": true\n  },\n  \"computer\": \"ready\"\n}");
  EXPECT_TRUE(enabled(app(), "zorel_zorel"));
  EXPECT_FALSE(enabled(app(), "Zorel_Zorel"));
  EXPECT_FALSE(enabled(app(), "old"));
  EXPECT_TRUE(zorel_zorel_ready(app()));
  EXPECT_EQ(status_refreshes, 1);
  auto seen = svc_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok-SECRET");
  EXPECT_EQ(logs_.text().find("SECRET"), std::string::npos);
}

TEST_F(Flags, AnswersWithoutAFlagsObjectLeaveTheFileAlone) {
  sign_in_as("me@example.com");
  const std::string before = R"({"flags": {"zorel_zorel": true}, "computer": "none"})";
  for (const char* body : {R"({"other": 1})", R"({"flags": [1]})", R"({"flags": null})", "not json", ""}) {
    put(flags_of("me@example.com"), before);
    svc_.reply("GET", kFlags, 200, body);
    refresh(app());
    EXPECT_EQ(get(flags_of("me@example.com")), before) << body;
  }
  // The cached zorel_zorel still asks for the computer's status every time.
  EXPECT_EQ(status_refreshes, 5);
  EXPECT_EQ(logs_.text().find("warn"), std::string::npos) << logs_.text();

  svc_.reply("GET", kFlags, 200, R"({"flags": {}})");
  refresh(app());
  EXPECT_EQ(get(flags_of("me@example.com")), "{\n  \"flags\": {},\n  \"computer\": \"none\"\n}");
  EXPECT_EQ(status_refreshes, 5);
}

TEST_F(Flags, FailuresAreLoggedAndKeepTheCache) {
  sign_in_as("me@example.com", "tok-SECRET");
  const std::string before = R"({"flags": {"zorel_zorel": true}})";
  put(flags_of("me@example.com"), before);
  svc_.reply("GET", kFlags, 503, "busy", "text/plain");
  refresh(app());
  EXPECT_NE(logs_.text().find("flags answered 503 Service Unavailable"), std::string::npos) << logs_.text();
  set_services(zorel_test::closed_origin());
  refresh(app());
  EXPECT_NE(logs_.text().find("could not load the flags: "), std::string::npos) << logs_.text();
  EXPECT_EQ(get(flags_of("me@example.com")), before);
  EXPECT_EQ(status_refreshes, 2);
  EXPECT_EQ(logs_.text().find("SECRET"), std::string::npos);
  EXPECT_TRUE(account::signed_in(app()).has_value());
}

TEST_F(Flags, ARefusedTokenSignsOutWithoutAStatusRefresh) {
  sign_in_as("me@example.com");
  put(flags_of("me@example.com"), R"({"flags": {"zorel_zorel": true}})");
  put(root() / "cloud_brain.json", "{}");
  svc_.reply("GET", kFlags, 401, R"({"error":"expired"})");
  refresh(app());
  EXPECT_FALSE(account::signed_in(app()).has_value());
  EXPECT_FALSE(fs::exists(root() / "cloud_brain.json"));
  EXPECT_EQ(status_refreshes, 0);
  auto events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "account_signed_out");
  EXPECT_TRUE(events[0].second.is_null());
  // The cache stays with the account's folder.
  EXPECT_TRUE(fs::exists(flags_of("me@example.com")));
}

TEST_F(Flags, NobodySignedInMeansNoRequestAndEveryQuestionFalse) {
  put(root() / "flags.json", R"({"flags": {"zorel_zorel": true}, "computer": "ready"})");
  refresh(app());
  EXPECT_TRUE(svc_.seen().empty());
  EXPECT_FALSE(enabled(app(), "zorel_zorel"));
  EXPECT_FALSE(computer_ready(app()));
  EXPECT_FALSE(zorel_zorel_ready(app()));
  update(app(), "", Change{std::map<std::string, bool>{{"x", true}}, std::nullopt});
  EXPECT_EQ(get(root() / "flags.json"), R"({"flags": {"zorel_zorel": true}, "computer": "ready"})");
}

TEST_F(Flags, EachAccountHasItsOwnCache) {
  svc_.on("GET", kFlags, [](const httplib::Request& req, httplib::Response& res) {
    bool a = req.get_header_value("Authorization") == "Bearer token-a";
    res.set_content(a ? R"({"flags":{"zorel_zorel":true}})" : R"({"flags":{"beta":true}})", "application/json");
  });
  sign_in_as("a@example.com", "token-a");
  refresh(app());
  sign_in_as("b@example.com", "token-b");
  refresh(app());
  EXPECT_TRUE(enabled(app(), "beta"));
  EXPECT_FALSE(enabled(app(), "zorel_zorel"));
  sign_in_as("a@example.com", "token-a");
  EXPECT_TRUE(enabled(app(), "zorel_zorel"));
  EXPECT_FALSE(enabled(app(), "beta"));
  EXPECT_EQ(get(flags_of("b@example.com")), "{\n  \"flags\": {\n    \"beta\": true\n  },\n  \"computer\": null\n}");
}

TEST_F(Flags, AnAnswerForAnAccountThatLeftMeanwhileWritesNothing) {
  sign_in_as("a@example.com", "token-a");
  svc_.on("GET", kFlags, [this](const httplib::Request&, httplib::Response& res) {
    sign_in_as("b@example.com", "token-b");  // the user switched accounts while the request ran
    res.set_content(R"({"flags":{"zorel_zorel":true}})", "application/json");
  });
  refresh(app());
  EXPECT_FALSE(fs::exists(flags_of("a@example.com")));
  EXPECT_FALSE(fs::exists(flags_of("b@example.com")));
  EXPECT_EQ(status_refreshes, 0);
}

TEST_F(Flags, TheQuestionsReadOneRecord) {
  sign_in_as("me@example.com");
  struct Case {
    const char* file;
    bool zz, ready, both;
  } cases[] = {
      {R"({"flags": {"zorel_zorel": true}, "computer": null})", true, false, false},
      {R"({"flags": {"zorel_zorel": true}, "computer": "none"})", true, false, false},
      {R"({"flags": {}, "computer": "ready"})", false, true, false},
      {R"({"flags": {"zorel_zorel": true}, "computer": "ready"})", true, true, true},
      {R"({"flags": {"zorel_zorel": "true"}, "computer": "ready"})", false, false, false},  // malformed
      {R"({"computer": "Ready"})", false, false, false},
  };
  for (const auto& c : cases) {
    put(flags_of("me@example.com"), c.file);
    EXPECT_EQ(enabled(app(), "zorel_zorel"), c.zz) << c.file;
    EXPECT_EQ(computer_ready(app()), c.ready) << c.file;
    EXPECT_EQ(zorel_zorel_ready(app()), c.both) << c.file;
  }
}

TEST_F(Flags, OverlappingUpdatesLeaveOneCompleteFile) {
  sign_in_as("me@example.com");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k) {
        if (i % 2)
          update(app(), "me@example.com", Change{std::map<std::string, bool>{{"f" + std::to_string(i), true}}, {}});
        else
          update(app(), "me@example.com", Change{std::nullopt, k % 2 ? "ready" : "none"});
      }
    });
  for (auto& w : writers) w.join();
  auto doc = settings::parse_document(get(flags_of("me@example.com")));
  ASSERT_TRUE(doc.has_value());
  auto c = decode_cache(*doc);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->flags.size(), 1u);
  EXPECT_TRUE(c->computer.has_value());
}

}  // namespace
}  // namespace zorel_zorel_lib::flags
