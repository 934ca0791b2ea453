// The chat agent over the chat engine: its status announcements, history
// operations, streamed pieces and errors, its inert tool side, and the three
// chat commands that read or reset it.
#include <gtest/gtest.h>

#include <rt/channel.h>

#include "brain/agent_fixture.h"
#include "stand_in.h"

namespace zorel_zorel_lib::brain {
namespace {

using webview::Json;
using zorel::ChatMessage;
using zorel::StreamChunk;
using zorel_test::unwrap;

class Agent : public zorel_test::AgentFixture {};

TEST(AgentConfigTest, LimitsAreRaisedAndClamped) {
  struct Case {
    std::uint64_t first;
    std::uint8_t second;
    AgentConfig want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, {1, 1}}, {5, 30, {5, 24}}, {10000, 8, {10000, 8}}, {7, 24, {7, 24}}})
    EXPECT_EQ(AgentConfig::validated(c.first, c.second), c.want) << c.first << "," << int(c.second);
}

TEST(ToolSideTest, EveryToolCallAndApprovalIsRefused) {
  RejectingExecutor exec;
  EXPECT_EQ(exec.execute({"search", "{}"}).error(), "no executor is registered for tool \"search\"");
  EXPECT_EQ(exec.execute({"a\"b\\c\n", "{}"}).error(), "no executor is registered for tool \"a\\\"b\\\\c\\n\"");
  DenyApprovals deny;
  EXPECT_EQ(deny.approve({"t", "a", "d"}), ApprovalDecision::Deny);
}

TEST(ChunkErrorTest, OnlyAFinishReasonStartingWithErrorFails) {
  struct Case {
    std::optional<std::string> reason;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"error: model crashed", "Inference failed: model crashed"},
      {"errors", "Inference failed: errors"},
      {"error", "Inference failed: error"},
      {"error:error: ", "Inference failed: "},
      {"stop", std::nullopt},
      {"Error: x", std::nullopt},
      {"erro", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = chunk_error(StreamChunk{"", c.reason, true});
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.reason.value_or("<none>");
    if (e) {
      EXPECT_EQ(e->message(), *c.want);
    }
  }
}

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

TEST(TextStreamTest, EmptyDeltasAreSkippedAndTheFinalChunkCarriesNoText) {
  auto [tx, rx] = rt::channel<StreamChunk>(64);
  (void)tx.send({"", std::nullopt, false});
  (void)tx.send({"Hel", std::nullopt, false});
  (void)tx.send({"", std::nullopt, false});
  (void)tx.send({"lo", std::nullopt, false});
  (void)tx.send({"never shown", std::string("stop"), true});
  (void)tx.send({"after the end", std::nullopt, false});
  TextStream s(std::move(rx));
  auto [pieces, error] = drain(s);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(error, std::nullopt);
  EXPECT_FALSE(s.next().has_value());
}

TEST(TextStreamTest, AnErrorEndsTheStreamAsItsLastItem) {
  auto [tx, rx] = rt::channel<StreamChunk>(64);
  (void)tx.send({"partial", std::nullopt, false});
  (void)tx.send({"", std::string("error: out of memory"), true});
  TextStream s(std::move(rx));
  auto [pieces, error] = drain(s);
  EXPECT_EQ(pieces, std::vector<std::string>{"partial"});
  EXPECT_EQ(error, "Inference failed: out of memory");
}

TEST(TextStreamTest, AClosedChannelWithoutADoneChunkSimplyEnds) {
  auto [tx, rx] = rt::channel<StreamChunk>(64);
  (void)tx.send({"a", std::nullopt, false});
  tx.reset();
  TextStream s(std::move(rx));
  auto [pieces, error] = drain(s);
  EXPECT_EQ(pieces, std::vector<std::string>{"a"});
  EXPECT_EQ(error, std::nullopt);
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
  EXPECT_EQ(agent_->generate(std::vector<brain::ChatMessage>{}, GenerateSettings{}).error(),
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
  auto text = agent_->generate(std::vector<brain::ChatMessage>{{ChatRole::User, "extract"}}, settings);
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
  EXPECT_EQ(agent_->generate(std::vector<brain::ChatMessage>{}, settings).error(), "Inference failed: boom");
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
