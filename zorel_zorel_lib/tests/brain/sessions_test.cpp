#include "brain/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "brain/events.h"
#include "test_util.h"

namespace zorel_zorel_lib::brain {
namespace {

using zorel_test::unwrap;

StoredMessage user(std::string content, std::optional<Brain> brain = Brain::Device) {
  return {"user", std::move(content), brain, std::nullopt, std::nullopt};
}
StoredMessage assistant(std::string content, std::optional<Brain> brain = Brain::Device) {
  return {"assistant", std::move(content), brain, std::string("1.0s"), std::nullopt};
}

TEST(SessionTitle, FirstNonBlankLineOfTheFirstUserMessage) {
  std::string a47(47, 'a');
  struct Case {
    const char* name;
    std::vector<StoredMessage> messages;
    std::string title;
  } cases[] = {
      {"blank lines first", {user("\n   \n  two words  \nmore lines")}, "two words"},
      {"only white space", {user(" \t\n "), user("later text")}, "New chat"},
      {"no user message", {assistant("a reported answer")}, "New chat"},
      {"system before user", {{"system", "sys", {}, {}, {}}, user("hello")}, "hello"},
      {"crlf line end", {user("hello\r\nworld")}, "hello"},
      {"exactly 48", {user(std::string(48, 'x'))}, std::string(48, 'x')},
      {"60 cut and trimmed", {user(a47 + " " + std::string(12, 'b'))}, a47 + "\u2026"},
      {"characters not bytes", {user([] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\u00e9";
         return s;
       }())},
       [] {
         std::string s;
         for (int i = 0; i < 48; ++i) s += "\u00e9";
         return s + "\u2026";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(title_for(c.messages), c.title) << c.name;
}

TEST(SessionIds, OnlyShortAsciiLettersDigitsAndHyphens) {
  EXPECT_TRUE(check_id(std::string(64, 'a')));
  EXPECT_TRUE(check_id("0190aabb-cafe-7000-8000-000000000000"));
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"", R"(not a session id: "")"},
      {std::string(65, 'a'), "not a session id: \"" + std::string(65, 'a') + "\""},
      {"a.b", R"(not a session id: "a.b")"},
      {"a_b", R"(not a session id: "a_b")"},
      {"../x", R"(not a session id: "../x")"},
      {"caf\xc3\xa9", "not a session id: \"caf\xc3\xa9\""},
      {"a\"b\\c", R"(not a session id: "a\"b\\c")"},
  };
  for (const auto& c : cases) {
    auto r = check_id(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SessionClock, StrictlyIncreasing) {
  auto a = now_ms();
  auto b = now_ms();
  EXPECT_GT(b, a);
}

class Sessions : public zorel_test::DataFolder {
 protected:
  std::filesystem::path dir() const { return root() / "sessions"; }
  std::filesystem::path file(const std::string& id) const { return dir() / (id + ".json"); }
  void SetUp() override {
    DataFolder::SetUp();
    conversations_ = std::make_unique<Conversations>(root() / "sessions");
  }
  Conversations& store() { return *conversations_; }
  std::unique_ptr<Conversations> conversations_;
};

TEST_F(Sessions, FileLayoutIsPrettyJsonWithOptionalKeysLeftOut) {
  std::string id = store().start();
  JobRecord job{"job-1", "make a chart", "done", {}, {}, true, std::nullopt, std::nullopt};
  unwrap(store().record_job(id, "chart please", job));
  auto f = unwrap(store().files().read(id));
  ASSERT_TRUE(f);
  std::string expected = "{\n  \"id\": \"" + id + "\",\n  \"title\": \"chart please\",\n  \"created_at\": " +
                         std::to_string(f->created_at) + ",\n  \"updated_at\": " + std::to_string(f->updated_at) +
                         ",\n  \"messages\": [\n    {\n      \"role\": \"user\",\n      \"content\": \"chart please\",\n"
                         "      \"job\": {\n        \"job_id\": \"job-1\",\n        \"task\": \"make a chart\",\n"
                         "        \"text\": \"done\",\n        \"steps\": [],\n        \"failed_steps\": [],\n"
                         "        \"ok\": true\n      }\n    }\n  ]\n}";
  EXPECT_EQ(get(file(id)), expected);
  unwrap(store().append(id, {{"assistant", "caf\xc3\xa9", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_NE(get(file(id)).find("\"content\": \"caf\xc3\xa9\"\n    }"), std::string::npos) << "UTF-8 kept, only two keys";
}

TEST_F(Sessions, FreshConversationIsWrittenOnlyByItsFirstRecord) {
  auto active = store().current();
  EXPECT_EQ(active.session.size(), 36u);
  EXPECT_TRUE(active.messages.empty());
  EXPECT_TRUE(store().files().metas().empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(unwrap(store().record(active.session, "hi", "hello", "0.4s", Brain::Device)), 0u);
  auto metas = store().files().metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].id, active.session);
  EXPECT_EQ(metas[0].message_count, 2u);
  EXPECT_EQ(store().current().messages.size(), 2u);
}

TEST_F(Sessions, ALateAnswerForAnUnknownConversationWritesNothing) {
  EXPECT_EQ(unwrap(store().record("0190aabb-cafe-7000-8000-000000000000", "q", "a", std::nullopt, Brain::Cloud)), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // The same after an account change: the fresh conversation of the previous
  // account is no longer one this store may create.
  std::string id = store().start();
  store().switch_to(root() / "accounts" / "other");
  EXPECT_EQ(unwrap(store().record(id, "q", "a", std::nullopt, Brain::Device)), 0u);
  EXPECT_FALSE(std::filesystem::exists(file(id)));
  EXPECT_FALSE(std::filesystem::exists(root() / "accounts" / "other" / "sessions" / (id + ".json")));
}

TEST_F(Sessions, TheThirtyFirstConversationTrimsTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(store().start());
    EXPECT_EQ(unwrap(store().record(ids.back(), "q" + std::to_string(i), "a", std::nullopt, Brain::Device)), 0u);
  }
  std::string newest = store().start();
  EXPECT_EQ(unwrap(store().record(newest, "q30", "a", std::nullopt, Brain::Device)), 1u);
  auto metas = store().files().metas();
  ASSERT_EQ(metas.size(), 30u);
  EXPECT_EQ(metas.front().id, newest);
  EXPECT_FALSE(std::filesystem::exists(file(ids.front())));
  EXPECT_TRUE(std::filesystem::exists(file(ids[1])));
  // A 31st file put there by other means stays until a new conversation is
  // written: appending to an existing one never trims.
  std::filesystem::copy_file(file(ids[1]), file("zzzz"));
  std::string text = get(file("zzzz"));
  put(file("zzzz"), text.replace(text.find(ids[1]), ids[1].size(), "zzzz"));
  EXPECT_EQ(store().files().metas().size(), 31u);
  EXPECT_EQ(unwrap(store().record_reply(ids[5], "more", std::nullopt, Brain::Cloud)), 0u);
  EXPECT_EQ(store().files().metas().size(), 31u);
}

TEST_F(Sessions, RecordsGetIncreasingUpdateTimesAndKeepTheirCreationTime) {
  std::string id = store().start();
  unwrap(store().record(id, "q1", "a1", "1.0s", Brain::Device));
  auto first = *unwrap(store().files().read(id));
  unwrap(store().record(id, "q2", "a2", "1.0s", Brain::Device));
  auto second = *unwrap(store().files().read(id));
  EXPECT_GT(first.updated_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.messages.size(), 4u);
  EXPECT_EQ(second.messages[1], (StoredMessage{"assistant", "a1", Brain::Device, std::string("1.0s"), std::nullopt}));
  EXPECT_EQ(second.messages[0], (StoredMessage{"user", "q1", Brain::Device, std::nullopt, std::nullopt}));
}

TEST_F(Sessions, AFailedWriteLeavesTheEarlierFileAndTheLiveCopyIntact) {
  std::string id = store().start();
  unwrap(store().record(id, "q1", "a1", "1.0s", Brain::Device));
  std::string before = get(file(id));
  // The temporary file's name is taken by a folder: the write cannot start.
  std::filesystem::create_directories(dir() / (id + ".tmp"));
  auto r = store().record(id, "q2", "a2", "1.0s", Brain::Device);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(get(file(id)), before);
  EXPECT_EQ(store().current().messages.size(), 2u);
  std::filesystem::remove(dir() / (id + ".tmp"));
  unwrap(store().record(id, "q3", "a3", "1.0s", Brain::Device));
  EXPECT_EQ(unwrap(store().files().read(id))->messages.size(), 4u);
}

TEST_F(Sessions, ACorruptFileIsSkippedRefusedAndNeverOverwritten) {
  std::string good = store().start();
  unwrap(store().record(good, "q", "a", std::nullopt, Brain::Device));
  struct Case {
    const char* id;
    std::string text;
    const char* error_part;
  } cases[] = {
      {"broken", "{\"id\": \"broken\", \"title\": ", "parse error"},
      {"no-updated", R"({"id":"no-updated","title":"t","created_at":1,"messages":[]})", "updated_at"},
      {"bad-brain",
       R"({"id":"bad-brain","title":"t","created_at":1,"updated_at":2,"messages":[{"role":"user","content":"c","brain":"local"}]})",
       "local"},
      {"twice", R"({"id":"twice","id":"x","title":"t","created_at":1,"updated_at":2,"messages":[]})", "duplicate"},
      {"trailing", R"({"id":"trailing","title":"t","created_at":1,"updated_at":2,"messages":[]} x)", "parse error"},
  };
  for (const auto& c : cases) {
    put(file(c.id), c.text);
    auto sw = store().switch_session(c.id);
    ASSERT_FALSE(sw) << c.id;
    EXPECT_NE(sw.error().find(c.error_part), std::string::npos) << c.id << ": " << sw.error();
    EXPECT_FALSE(store().record(c.id, "q", "a", std::nullopt, Brain::Device)) << c.id;
    EXPECT_FALSE(store().forget_turn(c.id, "q")) << c.id;
    EXPECT_TRUE(store().peek(c.id).empty());
    EXPECT_EQ(get(file(c.id)), c.text) << "kept as it was";
  }
  auto metas = store().files().metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].id, good);
}

TEST_F(Sessions, SwitchPeekDeleteAndStart) {
  EXPECT_EQ(store().switch_session("0190aabb-cafe-7000-8000-000000000000").error(), "That conversation is gone.");
  unwrap(store().remove("0190aabb-cafe-7000-8000-000000000000"));
  EXPECT_EQ(store().remove("a/b").error(), R"(not a session id: "a/b")");

  std::string a = store().start();
  EXPECT_EQ(store().start(), a) << "an empty live conversation stays";
  unwrap(store().record(a, "first", "x", std::nullopt, Brain::Device));
  std::string b = store().start();
  EXPECT_NE(b, a);
  unwrap(store().record(b, "second", "y", std::nullopt, Brain::Device));
  EXPECT_EQ(unwrap(store().switch_session(a)).size(), 2u);
  EXPECT_EQ(store().current().session, a);
  EXPECT_EQ(store().peek(b).size(), 2u);
  EXPECT_EQ(store().current().session, a) << "peek changes nothing";
  // Deleting the live conversation: the newest remaining one becomes live.
  unwrap(store().remove(a));
  EXPECT_EQ(store().current().session, b);
  unwrap(store().remove(b));
  auto fresh = store().current();
  EXPECT_NE(fresh.session, b);
  EXPECT_TRUE(fresh.messages.empty());
}

TEST_F(Sessions, ContextGivesTheLastMessagesAsChatMessages) {
  std::string id = store().start();
  unwrap(store().append(id, {{"system", "s", {}, {}, {}}, user("u1"), assistant("a1"), {"tool", "t", {}, {}, {}}}));
  auto [session, all] = store().context(40);
  EXPECT_EQ(session, id);
  EXPECT_EQ(all, (std::vector<ChatMessage>{{ChatRole::System, "s"},
                                           {ChatRole::User, "u1"},
                                           {ChatRole::Assistant, "a1"},
                                           {ChatRole::User, "t"}}));
  auto last = store().context(2).second;
  EXPECT_EQ(last, (std::vector<ChatMessage>{{ChatRole::Assistant, "a1"}, {ChatRole::User, "t"}}));
}

TEST_F(Sessions, ForgetTurnRemovesOnlyAMatchingDeviceExchange) {
  struct Case {
    const char* name;
    std::vector<StoredMessage> messages;
    std::string message;
    bool forgotten;
    std::size_t left;
  } cases[] = {
      {"exactly two", {user("q"), assistant("a")}, "q", true, 0},
      {"last exchange", {user("q0"), assistant("a0"), user("q"), assistant("a")}, "q", true, 2},
      {"cloud answer", {user("q", Brain::Cloud), assistant("a", Brain::Cloud)}, "q", false, 2},
      {"trailing blank", {user("q"), assistant("a")}, "q ", false, 2},
      {"ends with a job", {user("q"), assistant("a"), {"user", "job", {}, {}, JobRecord{"j", "t", "x", {}, {}, true, {}, {}}}},
       "q", false, 3},
  };
  for (const auto& c : cases) {
    std::string id = store().start();
    if (!store().current().messages.empty()) id = store().start();
    unwrap(store().append(id, c.messages));
    EXPECT_EQ(unwrap(store().forget_turn(id, c.message)), c.forgotten) << c.name;
    EXPECT_EQ(unwrap(store().files().read(id))->messages.size(), c.left) << c.name;
    EXPECT_EQ(store().peek(id).size(), c.left) << c.name;
  }
  EXPECT_FALSE(unwrap(store().forget_turn("0190aabb-cafe-7000-8000-000000000000", "q")));
}

TEST_F(Sessions, ConcurrentWritersOfOneConversationLoseNothing) {
  std::string id = store().start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        (void)store().record_reply(id, std::to_string(t) + "-" + std::to_string(i), std::nullopt, Brain::Cloud);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unwrap(store().files().read(id))->messages.size(), 20u);
}

TEST_F(Sessions, AnnounceTrimEmitsOnlyAboveZero) {
  auto events = zorel_test::EventLog::attach(*core_);
  announce_trim(app(), 0, 30);
  announce_trim(app(), 2, 30);
  auto got = events->events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "sessions_trimmed");
  EXPECT_EQ(got[0].second.dump(), R"({"removed":2,"limit":30})");
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
