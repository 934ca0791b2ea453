// The device turn through "local_ask" with a scripted model in the engine:
// streamed and scrubbed pieces, the reply event, the conversation record,
// the answer-speed sample, learning, identity answers, failures and turns the
// page abandoned.
#include <gtest/gtest.h>

#include <regex>

#include "brain/agent_fixture.h"
#include "brain/device.h"
#include "brain/memory.h"
#include "brain/scrubber.h"
#include "brain/sessions.h"
#include "brain/turn.h"
#include "stand_in.h"

namespace zorel_zorel_lib::brain {
namespace {

using webview::Json;
using zorel::ChatMessage;
using zorel_test::finish_piece;
using zorel_test::text_piece;
using zorel_test::unwrap;

// A turn whose task starts late still takes the turn lock in its command's
// place.
TEST(TurnOrderTest, PermitsFollowTheTicketsNotTheTasks) {
  TurnLock lock;
  device::TurnOrder order;
  const auto first = order.ticket(), second = order.ticket();
  std::mutex m;
  std::vector<std::uint64_t> got;
  auto take = [&](std::uint64_t ticket) {
    auto permit = order.queue(ticket, &lock);
    std::lock_guard g(m);
    got.push_back(ticket);
  };
  std::thread late(take, second);
  // Give the second ticket's task a head start; the result must not depend
  // on whether it took it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread early(take, first);
  early.join();
  late.join();
  EXPECT_EQ(got, (std::vector<std::uint64_t>{first, second}));
  // Without a turn lock the order still advances.
  auto none = order.queue(order.ticket(), nullptr);
  EXPECT_FALSE(none.has_value());
}

class DeviceTurn : public zorel_test::AgentFixture {
 protected:
  std::shared_ptr<Conversations> store() { return app().state<Conversations>(); }
  std::string live() { return store()->context(1).first; }
  std::vector<ChatMessage> stored() {
    std::vector<ChatMessage> out;
    for (const auto& m : store()->context(100).second) out.push_back(to_engine(m));
    return out;
  }
  // Asks and waits for the n-th "chat_reply".
  Json ask(const std::string& message, std::size_t nth = 1) {
    EXPECT_TRUE(unwrap(call("local_ask", {{"message", message}})).is_null());
    EXPECT_TRUE(await_events("chat_reply", nth));
    auto replies = events_->named("chat_reply");
    return replies.size() >= nth ? replies[nth - 1] : Json();
  }
  std::string deltas_of(const Json& reply) {
    std::string out;
    for (const auto& d : events_->named("chat_text_delta"))
      if (d["id"] == reply["id"]) out += d["delta"].get<std::string>();
    return out;
  }
  std::string telemetry_text() { return get(root() / "telemetry.jsonl"); }
};

TEST_F(DeviceTurn, MessagesAreCheckedBeforeAnyModelWork) {
  EXPECT_EQ(call("local_ask", {{"message", " \n \n"}}).error(), "Type a question first.");
  EXPECT_EQ(call("local_ask", {{"message", "Hello"}}).error(), "Zorel is still getting ready on this device.");
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(DeviceTurn, ATypedQuestionIsStreamedRecordedTimedAndLearnedFrom) {
  auto model = load_scripted("System prompt.");
  model->stream_next({text_piece("Lyon has "), text_piece("great food. "), text_piece("Try the "),
                      text_piece("markets."), finish_piece("stop")});
  model->answer_next(std::string(
      R"({"ops":[{"op":"save","name":"home-city","type":"place","description":"Lives in Lyon","body":"Lives in Lyon."}]})"));
  Json reply = ask("  I live in Lyon, any tips?  ");

  EXPECT_EQ(reply["session"], live());
  EXPECT_EQ(reply["reply"], "Lyon has great food. Try the markets.");
  EXPECT_TRUE(std::regex_match(reply["duration"].get<std::string>(), std::regex(R"(\d+\.\ds)")))
      << reply["duration"];
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_EQ(reply.dump().rfind(R"({"id":)", 0), 0u);
  EXPECT_EQ(deltas_of(reply), "Lyon has great food. Try the markets.");
  for (const auto& d : events_->named("chat_text_delta")) {
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d["session"], reply["session"]);
  }

  auto requests = model->streamed_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages.back(), ChatMessage::user("I live in Lyon, any tips?"));
  EXPECT_EQ(requests[0].messages.front(), ChatMessage::system("System prompt."));

  settle();
  EXPECT_EQ(stored(), (std::vector<ChatMessage>{ChatMessage::user("I live in Lyon, any tips?"),
                                                ChatMessage::assistant("Lyon has great food. Try the markets.")}));
  auto history = unwrap(call("chat_get_session_history", {{"session", live()}}));
  EXPECT_EQ(history[1]["brain"], "device");
  EXPECT_EQ(history[1]["duration"], reply["duration"]);
  EXPECT_NE(telemetry_text().find(R"("brain":"device")"), std::string::npos) << telemetry_text();
  EXPECT_TRUE(app().state<MemoryStore>()->read("home-city"));
  EXPECT_EQ(events_->named("memory_changed").size(), 1u);
}

TEST_F(DeviceTurn, EachTurnStartsFromTheStoredConversationAndSeesWhatWasLearned) {
  auto model = load_scripted();
  model->answer_next(std::string(
      R"({"ops":[{"op":"save","name":"diet","type":"preference","description":"Vegan","body":"The user is vegan."}]})"));
  Json first = ask("I'm vegan. Dinner ideas?");
  settle();
  // The page cleared the engine's history meanwhile; the turn restores it.
  EXPECT_GT(unwrap(call("chat_clear_history")), 0);
  Json second = ask("And for lunch?", 2);
  EXPECT_EQ(second["session"], first["session"]);
  auto requests = model->streamed_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& msgs = requests[1].messages;
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_NE(msgs[0].content.find("The user is vegan."), std::string::npos) << msgs[0].content;
  EXPECT_EQ(msgs[1], ChatMessage::user("I'm vegan. Dinner ideas?"));
  EXPECT_EQ(msgs[2], ChatMessage::assistant("Fine."));
  EXPECT_EQ(msgs[3], ChatMessage::user("And for lunch?"));
}

TEST_F(DeviceTurn, BackToBackQuestionsAreAnsweredInTheOrderAsked) {
  load_scripted();
  for (const char* q : {"one?", "two?", "three?"})
    EXPECT_TRUE(unwrap(call("local_ask", {{"message", q}})).is_null());
  ASSERT_TRUE(await_events("chat_reply", 3));
  settle();
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].content, "one?");
  EXPECT_EQ(msgs[2].content, "two?");
  EXPECT_EQ(msgs[4].content, "three?");
  // Each reply follows all of its own deltas.
  std::size_t replies = 0;
  for (auto& [name, payload] : events_->events()) {
    if (name == "chat_reply") ++replies;
    if (name == "chat_text_delta") {
      EXPECT_EQ(payload["id"], events_->named("chat_reply")[replies]["id"]);
    }
  }
}

TEST_F(DeviceTurn, AnIdentityQuestionGetsAFixedAnswerWithoutTheModel) {
  auto model = load_scripted();
  Json reply = ask("What model are you?");
  const std::string text = reply["reply"];
  EXPECT_NE(std::find(IDENTITY_REPLIES.begin(), IDENTITY_REPLIES.end(), text), IDENTITY_REPLIES.end()) << text;
  EXPECT_EQ(deltas_of(reply), text);
  EXPECT_EQ(events_->named("chat_text_delta").size(), stream_pieces(text).size());
  EXPECT_TRUE(model->streamed_requests().empty());
  settle();
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(telemetry_text(), "<missing>");
}

TEST_F(DeviceTurn, AnotherVendorsIdentityIsScrubbedFromTheAnswer) {
  auto model = load_scripted();
  model->stream_next({text_piece("I am Qwen, made by "), text_piece("Alibaba Cloud. "), text_piece("Ask away!"),
                      finish_piece("stop")});
  Json reply = ask("hello");
  EXPECT_EQ(reply["reply"], std::string(SCRUB_LINE) + " Ask away!");
  EXPECT_EQ(deltas_of(reply).find("Qwen"), std::string::npos);
}

TEST_F(DeviceTurn, AnEmptyAnswerIsStillAnAnswer) {
  auto model = load_scripted();
  model->stream_next({text_piece("  \n "), finish_piece("stop")});
  Json reply = ask("hello");
  EXPECT_EQ(reply["reply"], "");
  EXPECT_TRUE(reply["duration"].is_string());
  settle();
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(DeviceTurn, AFailedStreamKeepsTheShownTextAndRecordsNothing) {
  zorel_test::LogCatcher logs({"zorel_zorel_lib::brain::device"});
  auto model = load_scripted();
  model->stream_next({text_piece("First sentence. "), text_piece("Second"), finish_piece("error: model crashed")});
  Json reply = ask("I live in Paris");
  EXPECT_EQ(reply.dump(), Json({{"id", reply["id"]},
                                {"session", reply["session"]},
                                {"reply", nullptr},
                                {"duration", nullptr},
                                {"error", "Inference failed: model crashed"}})
                              .dump());
  EXPECT_EQ(deltas_of(reply), "First sentence. ");
  settle();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(model->one_shot_requests().empty());
  EXPECT_NE(logs.text().find("warning zorel_zorel_lib::brain::device on-device answer failed: Inference failed: "
                             "model crashed"),
            std::string::npos);
}

TEST_F(DeviceTurn, AModelUnloadedBeforeTheTurnRunsEndsInAnErrorReply) {
  load_scripted();
  // The turn lock is busy, so the turn waits; the model goes meanwhile.
  auto permit = app().state<TurnLock>()->acquire();
  EXPECT_TRUE(unwrap(call("local_ask", {{"message", "hello"}})).is_null());
  agent_->unload();
  { auto gone = std::move(permit); }
  ASSERT_TRUE(await_events("chat_reply", 1));
  EXPECT_EQ(events_->named("chat_reply")[0]["error"], "No model loaded — call `load_model` first");
}

TEST_F(DeviceTurn, AnAbandonedTurnEndsSilentlyAndOnlyOnce) {
  zorel_test::LogCatcher logs({"zorel_zorel_lib::brain::device"});
  auto model = load_scripted();
  const std::string session = live();
  unwrap(call("brain_abandon_turn", {{"session", session}}));
  EXPECT_TRUE(unwrap(call("local_ask", {{"message", "I live in Rome"}})).is_null());
  settle();
  EXPECT_TRUE(events_->named("chat_reply").empty());
  EXPECT_FALSE(events_->named("chat_text_delta").empty());
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(model->one_shot_requests().empty());
  EXPECT_NE(logs.text().find("info zorel_zorel_lib::brain::device device turn handed to Zorel Zorel; dropping its "
                             "answer"),
            std::string::npos);
  Json reply = ask("hello again");
  EXPECT_EQ(reply["reply"], "Fine.");
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
