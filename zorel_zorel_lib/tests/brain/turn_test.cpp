#include "brain/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "brain/events.h"
#include "brain/telemetry.h"
#include "test_util.h"

namespace zorel_zorel_lib::brain {
namespace {

TEST(Turn, IdsAreFreshAndTimeOrdered) {
  auto a = Turn::make("s1");
  auto b = Turn::make("s1");
  EXPECT_EQ(a.session, "s1");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '7');
  EXPECT_NE(a.id, b.id);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later millisecond, not a timing check
  auto c = Turn::make("s1");
  EXPECT_LT(a.id, c.id);
}

TEST(TurnLock, ConcurrentTurnsRunOneAtATime) {
  TurnLock lock;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> turns;
  for (int t = 0; t < 6; ++t)
    turns.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto permit = lock.acquire();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
        ++done;
      }
    });
  for (auto& t : turns) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(done.load(), 300);
}

TEST(TurnLock, AWaitingTurnStartsOnlyAfterTheHolderReleases) {
  TurnLock lock;
  auto held = lock.acquire();
  EXPECT_FALSE(lock.try_acquire().has_value());
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::thread waiter([&] {
    auto permit = lock.acquire();
    std::lock_guard g(m);
    started = true;
    cv.notify_all();
  });
  {
    std::unique_lock g(m);
    EXPECT_FALSE(started);
  }
  held.release();
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return started; });
  }
  waiter.join();
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(AbandonedTurns, MarkThenTakeOnce) {
  AbandonedTurns t;
  EXPECT_FALSE(t.take("s"));
  t.mark("s");
  t.mark("s");
  EXPECT_TRUE(t.take("s"));
  EXPECT_FALSE(t.take("s"));
}

TEST(TurnEvents, PayloadsHaveTheirKeysInOrder) {
  Turn turn{"sess", "turn"};
  EXPECT_EQ(delta_payload(turn, "Hi").dump(), R"({"session":"sess","id":"turn","delta":"Hi"})");
  EXPECT_EQ(reply_payload(turn, std::string("Hello"), "2.3s").dump(),
            R"({"id":"turn","session":"sess","reply":"Hello","duration":"2.3s","error":null})");
  EXPECT_EQ(reply_payload(turn, webview::Result<std::string>(webview::fail("Inference failed: x")), "2.3s").dump(),
            R"({"id":"turn","session":"sess","reply":null,"duration":null,"error":"Inference failed: x"})");
  EXPECT_EQ(delegate_payload(turn, "build it").dump(), R"({"session":"sess","turn":"turn","task":"build it"})");
}

class TurnApp : public zorel_test::DataFolder {};

TEST_F(TurnApp, DeltasReachTheInterfaceAndTheSpeedTable) {
  auto events = zorel_test::EventLog::attach(*core_);
  app().manage(std::make_shared<Telemetry>());
  Turn turn = Turn::make("sess");
  telemetry::begin(app(), turn.id, Brain::Device);
  emit_delta(app(), turn, "two words");
  emit_reply(app(), turn, std::string("two words"), "0.1s");
  telemetry::finish(app(), turn.id, true);
  auto got = events->events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "chat_text_delta");
  EXPECT_EQ(got[1].first, "chat_reply");
  auto summary = telemetry::summary(app());
  EXPECT_EQ(summary["device"]["answers"], 1);
  EXPECT_TRUE(summary["cloud"].is_null());
}

TEST_F(TurnApp, TurnsOnTheRuntimeDoNotInterleave) {
  auto events = zorel_test::EventLog::attach(*core_);
  auto lock = std::make_shared<TurnLock>();
  std::atomic<int> finished{0};
  for (int t = 0; t < 4; ++t)
    app().spawn([this, lock, t, &finished] {
      auto permit = lock->acquire();
      Turn turn{"s", std::to_string(t)};
      for (int i = 0; i < 5; ++i) emit_delta(app(), turn, "x ");
      emit_reply(app(), turn, std::string("done"), "0.0s");
      ++finished;
    });
  while (finished.load() < 4) std::this_thread::yield();
  auto got = events->events();
  ASSERT_EQ(got.size(), 24u);
  for (std::size_t i = 0; i < got.size(); i += 6) {
    auto id = got[i].second["id"];
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(got[i + k].second["id"], id);
    EXPECT_EQ(got[i + 5].first, "chat_reply");
    EXPECT_EQ(got[i + 5].second["id"], id);
  }
}

TEST_F(TurnApp, AbandonCommandMarksTheConversation) {
  app().manage(std::make_shared<AbandonedTurns>());
  EXPECT_TRUE(brain_abandon_turn(app(), "s").is_null());
  EXPECT_TRUE(app().state<AbandonedTurns>()->take("s"));
}

TEST(SystemPrompt, AbilitiesAndMemoryFillTheTemplate) {
  std::string ready = system_prompt(true, "  \n");
  auto third_start = ready.find('\n', ready.find('\n') + 1) + 1;
  EXPECT_EQ(ready.substr(third_start, ready.find('\n', third_start) - third_start), ABILITIES_READY);
  const std::string last = "Zorel: I'm Zorel, from Talvane. I'm an AI assistant, and the rest of how I work stays between us.";
  ASSERT_GE(ready.size(), last.size());
  EXPECT_EQ(ready.substr(ready.size() - last.size()), last);
  std::string alone = system_prompt(false, "\nWhat you know:\n- likes tea\n");
  EXPECT_NE(alone.find(ABILITIES_ALONE), std::string::npos);
  EXPECT_EQ(alone.find("{{"), std::string::npos);
  const std::string tail = "us.\n\nWhat you know:\n- likes tea";
  EXPECT_EQ(alone.substr(alone.size() - tail.size()), tail);
}

TEST(IdentityQuestion, RecognisesQuestionsAboutOrigin) {
  std::string long_q = "who made you " + std::string(147, 'x');  // 160 bytes
  struct Case {
    std::string q;
    bool identity;
  } cases[] = {
      {"What\u2019s your base model", true},
      {"Who made this", true},
      {"Who made this cake", true},
      {"ARE YOU CHATGPT", true},
      {"which AI model are you?", true},
      {"what are you running on?", true},
      {"r u gpt", false},
      {"r you an openai model", true},
      {"Who's your creator?", true},
      {"What's the weather tomorrow?", false},
      {"Can you model this data?", false},
      {long_q, true},
      {long_q + "x", false},
      {"   who made you   ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_identity_question(c.q), c.identity) << c.q;
}

TEST(IdentityAnswer, IsOneOfTheThreeReplies) {
  auto a = identity_answer();
  EXPECT_TRUE(a == IDENTITY_REPLIES[0] || a == IDENTITY_REPLIES[1] || a == IDENTITY_REPLIES[2]);
}

TEST(StreamText, CutsAfterEverySpace) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Hello there friend", {"Hello ", "there ", "friend"}},
      {"Hi ", {"Hi "}},
      {"", {}},
      {"a  b", {"a ", " ", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_pieces(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
