// The session, memory, turn and statistics commands through the command
// table, as the page calls them.
#include <gtest/gtest.h>


#include "brain/events.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "state/states.h"
#include "test_util.h"

namespace zorel_zorel_lib::brain {
namespace {

using webview::Json;
using zorel_test::unwrap;

class BrainCommands : public zorel_test::DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    core_->handler = commands::handle;
    events_ = zorel_test::EventLog::attach(*core_);
    unsetenv("HF_HOME");
    unsetenv("HF_HUB_CACHE");
    auto a = app();
    unwrap(setup::setup(a));
  }

  webview::Result<Json> call(const std::string& name, Json payload = Json::object()) {
    return zorel_test::call_command(app(), name, std::move(payload));
  }

  Json job(const std::string& id) { return Json{{"job_id", id}, {"task", "t"}, {"text", "done"}, {"ok", true}}; }

  std::shared_ptr<zorel_test::EventLog> events_;
};

TEST_F(BrainCommands, AFreshInstallationHasOneUnwrittenConversation) {
  auto active = unwrap(call("chat_active_session"));
  EXPECT_EQ(active["session"].get<std::string>().size(), 36u);
  EXPECT_EQ(active["messages"], Json::array());
  EXPECT_EQ(unwrap(call("chat_list_sessions")), Json::array());
  auto a = unwrap(call("chat_new_session"));
  EXPECT_EQ(a, active["session"]);
  EXPECT_EQ(unwrap(call("chat_new_session")), a);
  EXPECT_EQ(unwrap(call("chat_get_session_history", {{"session", "0190aabb-cafe-7000-8000-000000000000"}})),
            Json::array());
  EXPECT_EQ(call("chat_switch_session", {{"session", "a/b"}}).error(), R"(not a session id: "a/b")");
  EXPECT_EQ(call("chat_switch_session", {{"session", "gone"}}).error(), "That conversation is gone.");
  EXPECT_TRUE(unwrap(call("chat_delete_session", {{"session", "gone"}})).is_null());
}

TEST_F(BrainCommands, RecordingAJobWritesAndListsTheConversation) {
  std::string id = unwrap(call("chat_new_session"));
  EXPECT_TRUE(unwrap(call("chat_record_job", {{"session", id}, {"original", "make a chart"}, {"job", job("j1")}})).is_null());
  auto list = unwrap(call("chat_list_sessions"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "make a chart");
  EXPECT_EQ(list[0]["message_count"], 1);
  auto history = unwrap(call("chat_get_session_history", {{"session", id}}));
  EXPECT_EQ(history.dump(),
            R"([{"role":"user","content":"make a chart","job":{"job_id":"j1","task":"t","text":"done","steps":[],"failed_steps":[],"ok":true}}])");
  EXPECT_FALSE(unwrap(call("chat_forget_turn", {{"session", id}, {"message", "make a chart"}})));
  // An id that is neither stored nor started here writes nothing.
  EXPECT_TRUE(unwrap(call("chat_record_job", {{"session", "0190aabb-cafe-7000-8000-00000000000f"},
                                              {"original", "x"}, {"job", job("j2")}}))
                  .is_null());
  EXPECT_EQ(unwrap(call("chat_list_sessions")).size(), 1u);
  EXPECT_TRUE(events_->named("sessions_trimmed").empty());
}

TEST_F(BrainCommands, TheThirtyFirstConversationIsAnnouncedOnce) {
  for (int i = 0; i < 30; ++i) {
    std::string id = unwrap(call("chat_new_session"));
    unwrap(call("chat_record_job", {{"session", id}, {"original", "job " + std::to_string(i)}, {"job", job("j")}}));
  }
  EXPECT_TRUE(events_->named("sessions_trimmed").empty());
  std::string id = unwrap(call("chat_new_session"));
  unwrap(call("chat_record_job", {{"session", id}, {"original", "job 30"}, {"job", job("j")}}));
  auto trimmed = events_->named("sessions_trimmed");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0].dump(), R"({"removed":1,"limit":30})");
  auto list = unwrap(call("chat_list_sessions"));
  EXPECT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[29]["title"], "job 1");
}

TEST_F(BrainCommands, DeletingTheLiveConversationPicksTheNewestRemaining) {
  std::string a = unwrap(call("chat_new_session"));
  unwrap(call("chat_record_job", {{"session", a}, {"original", "first"}, {"job", job("j")}}));
  std::string b = unwrap(call("chat_new_session"));
  unwrap(call("chat_record_job", {{"session", b}, {"original", "second"}, {"job", job("j")}}));
  EXPECT_EQ(unwrap(call("chat_switch_session", {{"session", a}})).size(), 1u);
  EXPECT_TRUE(unwrap(call("chat_delete_session", {{"session", a}})).is_null());
  EXPECT_EQ(unwrap(call("chat_active_session"))["session"], b);
}

TEST_F(BrainCommands, MemoryNotesThroughTheCommands) {
  EXPECT_EQ(unwrap(call("memory_list")), Json::array());
  EXPECT_TRUE(unwrap(call("memory_get", {{"name", "tea"}})).is_null());
  auto saved = unwrap(call("memory_save", {{"draft", {{"name", "tea"}, {"type", "preference"}, {"body", "Green tea."}}}}));
  EXPECT_EQ(saved["description"], "Green tea.");
  EXPECT_EQ(saved["source"], "edited");
  EXPECT_EQ(unwrap(call("memory_get", {{"name", "tea"}})), saved);
  EXPECT_EQ(call("memory_save", {{"draft", {{"name", "x"}, {"type", "place"}, {"body", std::string(601, 'b')}}}}).error(),
            "A memory can be up to 600 characters.");
  EXPECT_EQ(call("memory_forget", {{"name", "Tea"}}).error(),
            "A memory name is lowercase letters, digits and hyphens, up to 48 characters.");
  EXPECT_TRUE(unwrap(call("memory_forget", {{"name", "nothing"}})).is_null());
  put(root() / "memory" / "junk.md", "not a note");
  put(root() / "memory" / "keep.tmp", "left-over");
  EXPECT_TRUE(unwrap(call("memory_forget_all")).is_null());
  EXPECT_EQ(unwrap(call("memory_list")), Json::array());
  EXPECT_FALSE(std::filesystem::exists(root() / "memory" / "MEMORY.md"));
  EXPECT_FALSE(std::filesystem::exists(root() / "memory" / "junk.md"));
  EXPECT_TRUE(std::filesystem::exists(root() / "memory" / "keep.tmp"));
  EXPECT_EQ(unwrap(call("memory_cloud_set", {{"on", true}})).dump(), R"({"cloudMemory":true})");
}

TEST_F(BrainCommands, ForgetAllOnAnEmptyAccountCreatesNothing) {
  EXPECT_TRUE(unwrap(call("memory_forget_all")).is_null());
  EXPECT_FALSE(std::filesystem::exists(root() / "memory"));
}

TEST_F(BrainCommands, StatisticsAndAbandonedTurns) {
  EXPECT_EQ(unwrap(call("telemetry_summary")).dump(), R"({"device":null,"cloud":null})");
  EXPECT_TRUE(unwrap(call("brain_abandon_turn", {{"session", "s"}})).is_null());
  EXPECT_TRUE(app().state<AbandonedTurns>()->take("s"));
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
