#include <gtest/gtest.h>

#include <atomic>

#include "account/files.h"
#include "brain/cloud.h"
#include "brain/memory.h"
#include "brain/sessions.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::brain::cloud {
namespace {

using zorel_test::unwrap;

std::string text_line(const std::string& t) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", t}}}}}}}.dump() + "\n\n";
}
const std::string kFinish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

class CloudAnswerTest : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    services_->cloud = svc_.origin();
    sign_in_as("a@b.c", "tok-secret");
    unwrap(settings::save(app(), "cloud_brain.json",
                          nlohmann::ordered_json{{"org_id", "me"}, {"app_id", "b1"}, {"key", "brain-key"}}));
  }
  // Streams `pieces` one by one, then ends (or drops the connection).
  void stream(std::vector<std::string> pieces, bool cut = false) {
    svc_.on("POST", "/v1/chat/completions", [pieces, cut](const httplib::Request&, httplib::Response& res) {
      auto i = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [pieces, cut, i](std::size_t, httplib::DataSink& sink) {
        if (*i < pieces.size()) {
          const auto& p = pieces[(*i)++];
          sink.write(p.data(), p.size());
          return true;
        }
        if (cut) return false;  // the connection is dropped mid-answer
        sink.done();
        return true;
      });
    });
  }
  // Runs one ask and waits for its last event.
  void ask(const std::string& message, bool delegate = false) {
    ASSERT_TRUE(unwrap(brain_cloud_ask(app(), message, delegate)).is_null());
    ASSERT_TRUE(eventually([&] { return events_->count("chat_reply") + events_->count("cloud_delegate") > 0; }));
  }
  std::string deltas() {
    std::string all;
    for (const auto& [name, payload] : events_->events())
      if (name == "chat_text_delta") all += payload["delta"].get<std::string>();
    return all;
  }
  nlohmann::ordered_json reply() {
    for (const auto& [name, payload] : events_->events())
      if (name == "chat_reply") return payload;
    return nullptr;
  }
  std::vector<StoredMessage> stored() {
    auto store = app().state<Conversations>();
    return store->peek(store->context(1).first);
  }
};

TEST_F(CloudAnswerTest, StreamedDeltasBecomeTheRecordedReply) {
  stream({text_line("Hello"), text_line(" there"), text_line(". How are you?"), kFinish, "data: [DONE]\n\n",
          text_line(" never shown")});
  ask("hi cloud");
  EXPECT_EQ(deltas(), "Hello there. How are you?");
  EXPECT_GE(events_->count("chat_text_delta"), 2u);
  auto r = reply();
  ASSERT_TRUE(r.is_object()) << events_->text();
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(r["reply"], "Hello there. How are you?");
  auto seen = svc_.seen().back();
  EXPECT_EQ(seen.authorization, "Bearer brain-key");
  auto body = nlohmann::ordered_json::parse(seen.body);
  EXPECT_EQ(body["model"], "zorel-corvath");
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"].back()["content"], "hi cloud");
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].content, "hi cloud");
  EXPECT_EQ(msgs[1].content, "Hello there. How are you?");
  EXPECT_EQ(msgs[1].brain, Brain::Cloud);
  EXPECT_EQ(logs_.text().find("brain-key"), std::string::npos);
  EXPECT_EQ(events_->text().find("brain-key"), std::string::npos);
}

TEST_F(CloudAnswerTest, CutStreamKeepsThePartialAnswer) {
  zorel_test::LogCatcher warn({"zorel_zorel_lib::brain::cloud"});
  stream({text_line("Part one."), "data: {broken json\n", "garbage line\n", text_line(" Part two")}, true);
  ask("tell me things");
  EXPECT_EQ(deltas(), "Part one. Part two");
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "Part one. Part two");
  EXPECT_NE(warn.text().find("cloud brain: the stream ended early; keeping the partial answer"), std::string::npos);
}

TEST_F(CloudAnswerTest, StatusesGiveTheirErrorsAndNothingIsRecorded) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {401, "", "The cloud brain was turned off. Reconnect it in Settings."},
      {403, "", "The cloud brain was turned off. Reconnect it in Settings."},
      {429, R"({"error":{"code":"rate","message":"slow down"}})", "The cloud brain is busy. Try again in a moment."},
      {500, "oops", "The cloud brain couldn't answer. Try again."},
  };
  for (const auto& c : cases) {
    auto before = events_->count("chat_reply");
    svc_.reply("POST", "/v1/chat/completions", c.status, c.body);
    ASSERT_TRUE(unwrap(brain_cloud_ask(app(), "question " + std::to_string(c.status), false)).is_null());
    ASSERT_TRUE(eventually([&] { return events_->count("chat_reply") > before; }));
    auto all = events_->events();
    nlohmann::ordered_json last;
    for (const auto& [name, payload] : all)
      if (name == "chat_reply") last = payload;
    EXPECT_NE(last.dump().find(c.error), std::string::npos) << c.status << " " << last.dump();
  }
  EXPECT_TRUE(stored().empty());
  // A 401 of the chat service does not sign the user out.
  EXPECT_TRUE(settings::load(app(), "account.json"));
}

TEST_F(CloudAnswerTest, ModelNotLoadedIsRepairedOnce) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  svc_.on("POST", "/v1/chat/completions", [calls](const httplib::Request&, httplib::Response& res) {
    if ((*calls)++ == 0) {
      res.status = 503;
      res.set_content(R"({"error":{"code":"model_not_loaded"}})", "application/json");
    } else {
      res.set_content(text_line("Ready now.") + kFinish, "text/event-stream");
    }
  });
  svc_.reply("GET", "/console/v1/orgs/me/apps/b1", 200, R"({"status":"live","cloud_models":["old"]})");
  svc_.reply("PATCH", "/console/v1/orgs/me/apps/b1", 200, "");
  ask("are you there");
  EXPECT_EQ(deltas(), "Ready now.");
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(svc_.count("/console/v1/orgs/me/apps/b1"), 2u);
}

TEST_F(CloudAnswerTest, DelegateCallGivesCloudDelegateAndNoReply) {
  unwrap(settings::save(app(), "cloud_brain.json",
                        nlohmann::ordered_json{{"org_id", "me"}, {"app_id", "b1"}, {"key", "brain-key"}}));
  stream({"data: " +
          nlohmann::json{{"choices",
                          {{{"delta",
                             {{"tool_calls",
                               {{{"index", 0}, {"function", {{"name", "delegate"}, {"arguments", "{\"task\":\"run the tests\"}"}}}}}}}}}}}}
                  .dump() +
          "\n\n"});
  ask("run the tests");
  EXPECT_EQ(events_->count("cloud_delegate"), 1u);
  EXPECT_EQ(events_->count("chat_reply"), 0u);
  EXPECT_NE(events_->text().find("run the tests"), std::string::npos);
}

TEST_F(CloudAnswerTest, CommandChecks) {
  auto empty = brain_cloud_ask(app(), "  ", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Type a question first.");
  settings::remove(app(), "cloud_brain.json");
  auto no_brain = brain_cloud_ask(app(), "hi", false);
  ASSERT_FALSE(no_brain);
  EXPECT_EQ(no_brain.error(), "Give Zorel a brain first.");
  settings::remove(app(), "account.json");
  auto no_account = brain_cloud_ask(app(), "hi", false);
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error(), "Sign in to your Zorel account to use the cloud brain.");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(2430)), "2.4s");
}

TEST_F(CloudAnswerTest, UnreachableService) {
  services_->cloud = zorel_test::closed_origin();
  ask("hello");
  EXPECT_NE(reply().dump().find("Couldn't reach Talvane. Check your connection."), std::string::npos);
}

// The end of a cloud answer learns from the turn only while the account's
// cloud memory is on (here the text the user asked to be remembered, since no
// on-device model is loaded).
TEST_F(CloudAnswerTest, CloudMemoryDecidesWhetherTheTurnIsLearnedFrom) {
  for (bool on : {false, true}) {
    unwrap(settings::save_settings(app(), settings::Settings{on}));
    stream({text_line("Noted."), kFinish, "data: [DONE]\n\n"});
    const std::size_t replies = events_->count("chat_reply");
    ASSERT_TRUE(unwrap(brain_cloud_ask(app(), on ? "remember that I sing" : "remember that I dance", false)).is_null());
    ASSERT_TRUE(eventually([&] { return events_->count("chat_reply") > replies; }));
    // The learning task holds the application until it has ended.
    ASSERT_TRUE(eventually([&] { return core_.use_count() == 1; }));
  }
  auto notes = app().state<MemoryStore>()->list();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "i-sing");
  EXPECT_EQ(notes[0].source, Source::Told);
  EXPECT_EQ(events_->count("memory_changed"), 1u);
}

}  // namespace
}  // namespace zorel_zorel_lib::brain::cloud
