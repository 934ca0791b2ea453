// The chat agent over the chat engine as the application sets it up: its
// status announcements, history operations, streamed pieces and errors, the
// brain's port to it, and the three chat commands that read or reset it.
#include <gtest/gtest.h>

#include <rt/channel.h>

#include "brain/agent_fixture.h"
#include "brain/tamsin_port.h"
#include "stand_in.h"

namespace zorel_zorel_lib::brain {
namespace {

using tamsin_agent::TextStream;
using webview::Json;
using zorel::ChatMessage;
using zorel::StreamChunk;
using zorel_test::unwrap;

class Agent : public zorel_test::AgentFixture {};

// Reads a stream to its end: the pieces, and the error text if one ended it.
std::pair<std::vector<std::string>, std::optional<std::string>> drain(TextStream& s) {
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  while (auto item = s.next()) {
    if (*item) {
      pieces.push_back(**item);
    } else {
      error = item->error().message();
    }
  }
  return {pieces, error};
}

TEST_F(Agent, WithoutAModelEverythingIsEmptyAndDropped) {
  zorel_test::LogCatcher logs({"tamsin_agent::tamsin"});
  EXPECT_EQ(unwrap(call("chat_get_status")).dump(),
            R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})");
  EXPECT_EQ(unwrap(call("chat_get_history")), Json::array());
  EXPECT_EQ(unwrap(call("chat_clear_history")), 0);
  agent_->restore_history({ChatMessage::user("a"), ChatMessage::assistant("b"), ChatMessage::user("c")});
  agent_->set_system_prompt("ignored");
  EXPECT_TRUE(agent_->history().empty());
  EXPECT_FALSE(agent_->ready());
  EXPECT_NE(logs.text().find("info tamsin_agent::tamsin tamsin: cleared 0 messages"), std::string::npos);
  EXPECT_NE(logs.text().find("info tamsin_agent::tamsin tamsin: restored 3 messages"), std::string::npos);
  auto s = agent_->stream("hi");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "No model loaded — call `load_model` first");
  EXPECT_EQ(TamsinPort(agent_).generate(std::vector<brain::ChatMessage>{}, GenerateSettings{}).error(),
            "No model loaded — call `load_model` first");
}

TEST_F(Agent, StatusAndHistoryOfALoadedModelThroughTheCommands) {
  load_scripted();
  agent_->restore_history({ChatMessage::user("q1"), ChatMessage::assistant("a1"), ChatMessage::user("q2"),
                           ChatMessage::assistant("a2"), ChatMessage::user("q3"), ChatMessage::assistant("a3")});
  EXPECT_EQ(unwrap(call("chat_get_status")).dump(),
            R"j({"status":"ready","model_name":"Qwen 2.5 1.5B","approx_memory":"~941 MB (GGUF Q4_K_M)","history_length":6})j");
  auto history = unwrap(call("chat_get_history"));
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[0].dump(), R"({"role":"user","content":"q1"})");
  EXPECT_EQ(history[5].dump(), R"({"role":"assistant","content":"a3"})");
  EXPECT_EQ(unwrap(call("chat_clear_history")), 6);
  EXPECT_EQ(unwrap(call("chat_clear_history")), 0);
  // Restoring replaces what was there.
  agent_->restore_history({ChatMessage::user("x")});
  agent_->restore_history({ChatMessage::user("y"), ChatMessage::assistant("z")});
  EXPECT_EQ(agent_->history(), (std::vector<ChatMessage>{ChatMessage::user("y"), ChatMessage::assistant("z")}));
}

TEST_F(Agent, AStreamedAnswerArrivesInPiecesAndJoinsTheHistory) {
  auto model = load_scripted("Be kind.");
  model->stream_next({zorel_test::text_piece("Hello"), zorel_test::text_piece(""), zorel_test::text_piece(" there "),
                      zorel_test::finish_piece("stop")});
  auto s = agent_->stream("Hi");
  ASSERT_TRUE(s.has_value());
  auto [pieces, error] = drain(*s);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " there "}));
  EXPECT_EQ(error, std::nullopt);
  auto requests = model->streamed_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages,
            (std::vector<ChatMessage>{ChatMessage::system("Be kind."), ChatMessage::user("Hi")}));
  EXPECT_EQ(agent_->history(), (std::vector<ChatMessage>{ChatMessage::user("Hi"), ChatMessage::assistant("Hello there")}));
}

TEST_F(Agent, OneShotAnswersUseTheGivenSettingsAndLeaveTheHistoryAlone) {
  auto model = load_scripted("System.");
  model->answer_next(std::string("  an answer \n"));
  GenerateSettings settings;
  settings.temperature = 0.0f;
  settings.max_new_tokens = 200;
  auto text = TamsinPort(agent_).generate(std::vector<brain::ChatMessage>{{ChatRole::User, "extract"}}, settings);
  EXPECT_EQ(unwrap(std::move(text)), "an answer");
  auto requests = model->one_shot_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages,
            (std::vector<ChatMessage>{ChatMessage::system("System."), ChatMessage::user("extract")}));
  EXPECT_EQ(requests[0].temperature, 0.0);
  EXPECT_EQ(requests[0].max_tokens, 200u);
  EXPECT_EQ(requests[0].top_p, std::nullopt);
  EXPECT_TRUE(agent_->history().empty());
  model->answer_next(tl::unexpected(std::string("boom")));
  EXPECT_EQ(TamsinPort(agent_).generate(std::vector<brain::ChatMessage>{}, settings).error(), "Inference failed: boom");
}

TEST_F(Agent, UnloadingAnnouncesUnloadedEvenWithNothingLoaded) {
  agent_->unload();
  load_scripted();
  agent_->unload();
  auto changes = events_->named("chat_status_changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].dump(), R"({"status":"unloaded","model_name":null,"error":null})");
  EXPECT_EQ(changes[1].dump(), R"({"status":"unloaded","model_name":"Qwen 2.5 1.5B","error":null})");
  EXPECT_FALSE(agent_->ready());
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
