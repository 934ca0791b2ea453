#include "brain/routing.h"

#include "account/files.h"
#include "flags/flags.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::brain::route {
namespace {

using zorel_test::unwrap;

std::string completion_with(const std::vector<std::string>& arguments) {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& a : arguments) calls.push_back({{"function", {{"name", "delegate"}, {"arguments", a}}}});
  return nlohmann::json{{"choices", {{{"message", {{"tool_calls", calls}}}}}}}.dump();
}

TEST(TaskFromCompletion, Table) {
  EXPECT_EQ(task_from_completion(nlohmann::json::parse(completion_with({R"({"task":" "})", R"({"task":"b"})"}))), "b");
  EXPECT_FALSE(task_from_completion(nlohmann::json::parse(completion_with({R"({"task":"b"} x)"}))));
  EXPECT_FALSE(task_from_completion(nlohmann::json::parse(R"({"choices":[{"message":{"content":"answer"}}]})")));
  EXPECT_FALSE(task_from_completion(nullptr));
}

TEST(RouteMessages, KeepsSixEntriesCutTo600) {
  std::vector<std::pair<std::string, std::string>> history;
  for (int i = 0; i < 8; ++i) history.emplace_back(i % 2 ? "assistant" : "user", std::string(700, 'a' + i));
  auto m = route_messages("sys", history, "msg");
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[1]["content"], std::string(600, 'c'));
  EXPECT_EQ(m.back()["content"], "msg");
  EXPECT_EQ(route_messages("sys", {}, "msg").size(), 2u);
  auto body = routing_request(m);
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tool_choice"], "auto");
}

class RoutingTest : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    services_->cloud = svc_.origin();
    sign_in_as("a@b.c", "tok");
    unwrap(settings::save(app(), "cloud_brain.json",
                          nlohmann::ordered_json{{"org_id", "me"}, {"app_id", "b1"}, {"key", "brain-key"}}));
  }
  void ready() {
    flags::update(app(), "a@b.c", flags::Change{std::map<std::string, bool>{{"zorel_zorel", true}}, "ready"});
  }
};

TEST_F(RoutingTest, NotReadyAnswersAndSendsNothing) {
  EXPECT_EQ(brain_route(app(), "run the tests", {}, "m1").dump(), R"({"kind":"answer"})");
  EXPECT_TRUE(svc_.seen().empty());
}

TEST_F(RoutingTest, LocalDecisionsAndTheCloudSecondOpinion) {
  ready();
  svc_.reply("POST", "/v1/chat/completions", 200, completion_with({R"({"task":")" + std::string(2100, 'x') + R"("})"}));
  EXPECT_EQ(brain_route(app(), "run the tests", {}, "m0").dump(), R"({"kind":"delegate","task":"Run the tests"})");
  EXPECT_EQ(brain_route(app(), "tell me a joke", {}, std::nullopt).dump(), R"({"kind":"answer"})");
  EXPECT_EQ(brain_route(app(), "Don't use zorel zorel for this", {}, "m2").dump(), R"({"kind":"answer"})");
  EXPECT_TRUE(svc_.seen().empty());
  EXPECT_EQ(brain_route(app(), " how many lines are in my logs ", {}, "m3").dump(), R"({"kind":"answer"})");
  ASSERT_TRUE(eventually([&] { return events_->count("route_delegate") == 1; }));
  auto ev = events_->events().back();
  EXPECT_EQ(ev.second["message_id"], "m3");
  EXPECT_EQ(ev.second["task"].get<std::string>().size(), 2000u);
  auto sent = nlohmann::json::parse(svc_.seen().back().body);
  EXPECT_EQ(sent["messages"].back()["content"], "how many lines are in my logs");
  EXPECT_EQ(svc_.seen().back().authorization, "Bearer brain-key");
}

TEST_F(RoutingTest, RetriesOnceOnlyWhenRetryable) {
  struct Case {
    int status;
    std::size_t requests;
    std::string logged;
  };
  std::vector<Case> cases = {{503, 2, "503 Service Unavailable, code=busy"}, {401, 1, "401 Unauthorized, code=busy"}};
  for (const auto& c : cases) {
    zorel_test::StandIn s;
    s.reply("POST", "/v1/chat/completions", c.status, R"({"error":{"code":"busy"}})");
    zorel_test::LogCatcher l({"zorel_zorel_lib::brain::cloud"});
    auto r = route_with_retry(s.origin(), "k", route_messages("s", {}, "m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.logged);
    EXPECT_EQ(s.count("/v1/chat/completions"), c.requests);
  }
  zorel_test::StandIn s;
  s.reply("POST", "/v1/chat/completions", 200, "not json");
  auto r = route_call(s.origin(), "k", route_messages("s", {}, "m"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto gone = route_with_retry(zorel_test::closed_origin(), "k", route_messages("s", {}, "m"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().retryable);
}

}  // namespace
}  // namespace zorel_zorel_lib::brain::route
