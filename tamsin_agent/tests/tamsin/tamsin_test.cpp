// The chat agent's parts that need no model: its limits, its inert tool
// side, the error of a final chunk and the pieces of a streamed answer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rt/channel.h>
#include <tamsin_agent/tamsin.h>

namespace tamsin_agent {
namespace {

using zorel::StreamChunk;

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

// Records every status change.
struct Recorded {
  zorel::EngineStatus status;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(std::vector<Recorded>& out) : out_(out) {}
  void status_changed(zorel::EngineStatus status, std::optional<std::string> model_name,
                      std::optional<std::string> error) override {
    out_.push_back({status, std::move(model_name), std::move(error)});
  }

 private:
  std::vector<Recorded>& out_;
};

TEST(TamsinTest, WithoutAModelNothingIsKeptAndUnloadStillAnnounces) {
  std::vector<Recorded> changes;
  auto agent = Tamsin::with_sink(std::make_unique<RecordingSink>(changes));
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(agent->config(), AgentConfig::validated(10000, 8));
  EXPECT_EQ(agent->info().status, zorel::EngineStatus::Unloaded);
  EXPECT_FALSE(agent->ready());
  EXPECT_EQ(agent->clear_history(), 0u);
  agent->restore_history({zorel::ChatMessage::user("a"), zorel::ChatMessage::assistant("b")});
  agent->set_system_prompt("ignored");
  EXPECT_TRUE(agent->history().empty());
  auto s = agent->stream("hi");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "No model loaded — call `load_model` first");
  agent->unload();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].status, zorel::EngineStatus::Unloaded);
  EXPECT_EQ(changes[0].model_name, std::nullopt);
  EXPECT_EQ(changes[0].error, std::nullopt);
}

}  // namespace
}  // namespace tamsin_agent
