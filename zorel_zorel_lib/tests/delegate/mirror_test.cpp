#include "delegate/mirror.h"

#include <atomic>

#include "service_fixture.h"

namespace zorel_zorel_lib::mirror {
namespace {

using zorel_test::unwrap;
using namespace std::chrono_literals;

const std::string kDelegations = "/v1/zorel-zorel/delegations";

nlohmann::json payload(const std::string& id, int snippets = 1) {
  return {{"job_id", id}, {"task", "run the tests"}, {"context_snippets", std::vector<std::string>(snippets, "note")}};
}

PollTiming fast() {
  PollTiming t;
  t.interval = 2ms;
  t.max_interval = 8ms;
  t.offline_after = 20ms;
  t.give_up_after = 150ms;
  return t;
}

class MirrorTest : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    services_->jobs = svc_.origin();
    app().manage(std::make_shared<PollTimingSetting>(PollTimingSetting{fast()}));
    sign_in_as("a@b.c", "tok-secret");
  }
  std::vector<nlohmann::ordered_json> cloud_events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, p] : events_->events())
      if (name == "cloud_event") out.push_back(p);
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : cloud_events()) out.push_back(e["kind"]);
    return out;
  }
};

TEST_F(MirrorTest, AJobStreamsItsProgressUntilItsAnswer) {
  svc_.reply("POST", kDelegations, 202, "");
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto afters = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  svc_.on("GET", kDelegations + "/j1/events", [=](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(*mu);
      afters->push_back(req.get_param_value("after"));
    }
    int n = (*polls)++;
    nlohmann::json body;
    if (n == 0) {
      body = {{"events",
               {{{"seq", 7}, {"type", "tool_call"}, {"name", "run_command"}},
                {{"seq", 3}, {"type", "assistant_delta"}, {"text", "Running the suite"}},
                {{"seq", 1.5}, {"type", "tool_result"}, {"is_error", true}}}},
              {"done", false},
              {"state", "succeeded"}};
    } else {
      body = {{"events", {{{"seq", 9}, {"type", "result"}, {"text", "All 12 tests pass."}}}},
              {"done", true},
              {"state", "succeeded"}};
    }
    res.set_content(body.dump(), "application/json");
  });
  EXPECT_TRUE(unwrap(cloud_dispatch(app(), payload("j1"))).is_null());
  ASSERT_TRUE(eventually([&] { return !kinds().empty() && kinds().back() == "finished"; }));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"step", "delta", "step_failed", "answer", "finished"}));
  auto ev = cloud_events();
  EXPECT_EQ(ev[0].dump(), R"({"kind":"step","job_id":"j1","label":"Running it"})");
  EXPECT_EQ(ev[1]["text"], "Running the suite\n\n");
  EXPECT_EQ(ev[3]["text"], "All 12 tests pass.");
  EXPECT_EQ(ev[4]["ok"], true);
  EXPECT_EQ(*afters, (std::vector<std::string>{"-1", "7"}));
  auto sent = svc_.seen()[0];
  EXPECT_EQ(sent.body, R"({"job_id":"j1","task":"run the tests","context_snippets":["note"]})");
  EXPECT_EQ(sent.authorization, "Bearer tok-secret");
  ASSERT_TRUE(eventually([&] {
    auto state = app().state<CloudState>();
    std::lock_guard lock(state->mutex);
    return !state->running.has_value();
  }));
  EXPECT_EQ(events_->text().find("tok-secret"), std::string::npos);
  EXPECT_EQ(logs_.text().find("tok-secret"), std::string::npos);
}

TEST_F(MirrorTest, DispatchRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {400, "", "This job can't be sent."},
      {409, R"({"error":"turn_in_progress"})", "Your Zorel mirror is already working. Wait for it to finish."},
      {409, R"({"error":"no_computer"})", "Your Zorel Zorel isn't set up yet."},
      {409, R"({"error":"other"})", "The cloud said no (409)."},
      {409, "not json", "The cloud said no (409)."},
      {503, "", "The Zorel mirror isn't available right now. Try again in a moment."},
      {418, "", "The cloud said no (418)."},
      {401, "", "Your session ended. Sign in again."},
  };
  for (const auto& c : cases) {
    svc_.reply("POST", kDelegations, c.status, c.body);
    auto r = cloud_dispatch(app(), payload("j"));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.error) << c.status;
  }
  // The 401 signed the user out.
  EXPECT_FALSE(account::signed_in(app()));
  EXPECT_EQ(events_->count("account_signed_out"), 1u);
  auto r = cloud_dispatch(app(), payload("j"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign in to use your Zorel mirror.");
  sign_in_as("a@b.c");
  auto before = svc_.seen().size();
  auto six = cloud_dispatch(app(), payload("j", 6));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "This job can't be sent.");
  EXPECT_EQ(svc_.seen().size(), before);
}

TEST_F(MirrorTest, AJobThatNeverFinishesBacksOffThenGivesUp) {
  std::vector<CloudEvent> got;
  std::mutex mu;
  rt::CancelToken abort;
  std::string url = zorel_test::closed_origin() + kDelegations + "/j2/events";
  PollEnd end = poll_turn(fast(), url, "t", "j2", [&](const CloudEvent& e) {
    std::lock_guard lock(mu);
    got.push_back(e);
  }, abort);
  EXPECT_EQ(end, PollEnd::Failed);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dump(), R"({"kind":"connection","job_id":"j2","online":false})");
  EXPECT_EQ(got[1]["message"], "Lost the connection for too long. The job may still have finished on your Zorel Zorel.");
  EXPECT_EQ(got[2]["kind"], "finished");
  EXPECT_EQ(got[2]["ok"], false);

  PollTiming standard;
  std::vector<long> waits;
  for (std::uint32_t f = 0; f < 7; ++f)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff(standard, f)).count());
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(backoff(standard, UINT32_MAX), std::chrono::steady_clock::duration(30s));
}

TEST_F(MirrorTest, ServiceComesBackOnlineAndEndsOnStatuses) {
  auto n = std::make_shared<std::atomic<int>>(0);
  svc_.on("GET", "/ev", [n](const httplib::Request&, httplib::Response& res) {
    int i = (*n)++;
    if (i < 12) {
      res.status = 503;
    } else if (i == 12) {
      res.set_content(R"({"events":[],"done":false})", "application/json");
    } else {
      res.status = 404;
    }
  });
  std::vector<std::string> got;
  // Twelve failed polls outlast the offline limit by their back-off alone;
  // giving up is a minute away, so a busy machine cannot end the job early.
  PollTiming timing = fast();
  timing.give_up_after = 60s;
  auto end = poll_turn(timing, svc_.origin() + "/ev", "t", "j", [&](const CloudEvent& e) {
    got.push_back(e["kind"].get<std::string>() + (e.contains("online") ? (e["online"] ? "+" : "-") : ""));
  }, rt::CancelToken());
  EXPECT_EQ(end, PollEnd::Failed);
  EXPECT_EQ(got, (std::vector<std::string>{"connection-", "connection+", "failed", "finished"}));
}

TEST_F(MirrorTest, CancelAndAReplacedJobGetsNoFinish) {
  svc_.reply("POST", kDelegations, 200, "");
  svc_.reply("GET", kDelegations + "/a/events", 200, R"({"events":[],"done":false})");
  svc_.reply("POST", kDelegations + "/b/cancel", 200, "");
  EXPECT_TRUE(unwrap(cloud_cancel(app())).is_null());  // nothing running: no request
  EXPECT_EQ(svc_.count(kDelegations + "/b/cancel"), 0u);
  (void)unwrap(cloud_dispatch(app(), payload("a")));
  ASSERT_TRUE(eventually([&] { return svc_.count(kDelegations + "/a/events") > 0; }));
  svc_.on("GET", kDelegations + "/b/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"events":[{"seq":1,"type":"error","message":"canceled"}],"done":true,"state":"canceled"})",
                    "application/json");
  });
  (void)unwrap(cloud_dispatch(app(), payload("b")));
  EXPECT_TRUE(unwrap(cloud_cancel(app())).is_null());
  EXPECT_EQ(svc_.count(kDelegations + "/b/cancel"), 1u);
  ASSERT_TRUE(eventually([&] { return !kinds().empty() && kinds().back() == "finished"; }));
  for (const auto& e : cloud_events()) EXPECT_EQ(e["job_id"], "b");
  EXPECT_EQ(cloud_events().front()["message"], "Stopped.");
}

TEST_F(MirrorTest, StatusAndHealth) {
  svc_.reply("GET", "/v1/zorel-zorel/status", 200, R"({"computer":"ready"})");
  svc_.reply("GET", "/health", 200, "ok");
  EXPECT_EQ(cloud_status(app()), "ready");
  EXPECT_EQ(cloud_health(app()).dump(), R"({"configured":true,"reachable":true,"ready":true})");
  services_->jobs = zorel_test::closed_origin();
  EXPECT_EQ(cloud_status(app()), "ready");  // the cached status
  EXPECT_EQ(cloud_health(app()).dump(), R"({"configured":true,"reachable":false,"ready":false})");
}

TEST(Translate, Table) {
  struct Case {
    std::string event;
    std::string out;  // compact JSON of the events
  };
  std::vector<Case> cases = {
      {R"({"type":"error","message":"canceled"})", R"([{"kind":"failed","job_id":"j","message":"Stopped."}])"},
      {R"j({"type":"error","message":"x (503)"})j",
       R"([{"kind":"failed","job_id":"j","message":"The thinking service is busy right now. Try again shortly."}])"},
      {R"j({"type":"error","message":"(403)"})j",
       R"([{"kind":"failed","job_id":"j","message":"Your Zorel account session ended. Sign in again."}])"},
      {R"({"type":"error"})", R"([{"kind":"failed","job_id":"j","message":"The Zorel mirror ran into a problem."}])"},
      {R"({"type":"result"})", R"([{"kind":"answer","job_id":"j","text":""}])"},
      {R"({"type":"tool_call","name":"GREP"})", R"([{"kind":"step","job_id":"j","label":"Working"}])"},
      {R"({"type":"tool_call","name":"grep"})", R"([{"kind":"step","job_id":"j","label":"Searching"}])"},
      {R"({"type":"tool_result","is_error":false})", "[]"},
      {R"({"type":"assistant_delta","text":1})", "[]"},
      {R"({"type":"other"})", "[]"},
      {R"({"seq":1})", "[]"},
  };
  for (const auto& c : cases) {
    auto out = translate("j", nlohmann::json::parse(c.event));
    EXPECT_EQ(nlohmann::ordered_json(out).dump(), c.out) << c.event;
  }
}

}  // namespace
}  // namespace zorel_zorel_lib::mirror
