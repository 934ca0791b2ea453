// A streamed reply: chunks in the model's order, one closing chunk, the
// exchange in the history, and what the consumer, the log and the history see
// when the request cannot be sent, the engine fails, or the consumer leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fed_model.h"
#include "support/log_capture.h"
#include "zorel/inference/engine.h"

namespace zorel {
namespace {

using spdlog::level::err;
using zorel_test::FedModel;
using zorel_test::finish_chunk;
using zorel_test::LogCapture;
using zorel_test::text_chunk;

SamplingConfig app_sampling() {
  SamplingConfig s;
  s.temperature = 0.7;
  s.top_p = 0.95;
  s.max_tokens = 512;
  return s;
}

rt::Receiver<StreamChunk> unwrap(InferenceResult<rt::Receiver<StreamChunk>> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return std::move(*r);
}

// Everything the consumer reads until the stream closes.
std::vector<StreamChunk> drain(rt::Receiver<StreamChunk>& rx) {
  std::vector<StreamChunk> out;
  while (auto c = rx.recv()) out.push_back(std::move(*c));
  return out;
}

void expect_chunk(const StreamChunk& c, const std::string& delta,
                  const std::optional<std::string>& finish, bool done) {
  EXPECT_EQ(c.delta, delta);
  EXPECT_EQ(c.finish_reason, finish);
  EXPECT_EQ(c.done, done);
}

class StreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<FedModel> load(std::optional<std::string> system_prompt = std::nullopt,
                                 SamplingConfig sampling = app_sampling()) {
    auto model = std::make_shared<FedModel>();
    engine_->set_loaded(
        {sampling, {}, GgufModelConfig::qwen25_1_5b(), std::move(system_prompt), model});
    return model;
  }
  std::shared_ptr<ChatEngine> engine_ = ChatEngine::with_app_id(std::nullopt);
};

TEST_F(StreamTest, ChunksArriveInOrderThenOneDoneChunkAndTheExchangeJoinsTheHistory) {
  auto model = load();
  auto feed = model->feed();
  auto rx = unwrap(engine_->stream_message("  Hi there"));
  ASSERT_TRUE(feed.send(text_chunk("  Hel")));
  ASSERT_TRUE(feed.send({ModelResponse::Chunk{}}));  // no choice: passed over
  ASSERT_TRUE(feed.send(text_chunk("")));            // empty text still streams
  ASSERT_TRUE(feed.send(text_chunk("lo", "length")));
  ASSERT_TRUE(feed.send(text_chunk("\n")));
  ASSERT_TRUE(feed.send(finish_chunk("stop")));  // no text: only its reason counts
  ASSERT_TRUE(feed.send({ModelResponse::Done{}}));
  ASSERT_TRUE(feed.send(text_chunk("after the end")));

  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 5u);
  expect_chunk(chunks[0], "  Hel", std::nullopt, false);
  expect_chunk(chunks[1], "", std::nullopt, false);
  expect_chunk(chunks[2], "lo", std::nullopt, false);
  expect_chunk(chunks[3], "\n", std::nullopt, false);
  expect_chunk(chunks[4], "", "stop", true);
  // Streamed as it came, stored without the white space at its ends; the
  // message is stored as given.
  EXPECT_EQ(engine_->history(),
            (std::vector{ChatMessage::user("  Hi there"), ChatMessage::assistant("Hello")}));
  EXPECT_EQ(engine_->info().history_length, 2u);
}

TEST_F(StreamTest, TheRequestCarriesPromptHistoryMessageAndTheModelsSampling) {
  auto model = load(std::string("Be kind."));
  engine_->push_history(ChatMessage::user("a"));
  engine_->push_history(ChatMessage::assistant("b"));
  { auto feed = model->feed(); }  // an answer that ends at once
  auto rx = unwrap(engine_->stream_message("c"));
  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 1u);
  expect_chunk(chunks[0], "", std::nullopt, true);

  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  const ChatRequest& r = requests[0];
  EXPECT_EQ(r.messages, (std::vector{ChatMessage::system("Be kind."), ChatMessage::user("a"),
                                     ChatMessage::assistant("b"), ChatMessage::user("c")}));
  EXPECT_EQ(r.temperature, 0.7);
  EXPECT_EQ(r.top_p, 0.95);
  EXPECT_EQ(r.top_k, 1u);  // none set: 1, not unlimited
  EXPECT_EQ(r.max_tokens, 512u);
  EXPECT_EQ(r.min_p, std::nullopt);
  EXPECT_EQ(r.frequency_penalty, std::nullopt);
  EXPECT_EQ(r.presence_penalty, std::nullopt);
  // An empty answer still records the turn.
  EXPECT_EQ(engine_->history().size(), 4u);
  EXPECT_EQ(engine_->history().back(), ChatMessage::assistant(""));
}

TEST_F(StreamTest, TheModelsOwnSamplingIsPassedThrough) {
  SamplingConfig s;
  s.top_k = 40;
  s.min_p = 0.05;
  s.frequency_penalty = 0.5f;
  s.presence_penalty = 0.25f;
  auto model = load(std::nullopt, s);
  { auto feed = model->feed(); }
  auto rx = unwrap(engine_->stream_message("q"));
  drain(rx);
  const ChatRequest r = model->requests().at(0);
  EXPECT_EQ(r.messages, std::vector{ChatMessage::user("q")});  // no system prompt, no history
  EXPECT_EQ(r.top_k, 40u);
  EXPECT_EQ(r.min_p, 0.05);
  EXPECT_EQ(r.frequency_penalty, 0.5f);
  EXPECT_EQ(r.presence_penalty, 0.25f);
  EXPECT_EQ(r.temperature, std::nullopt);
  EXPECT_EQ(r.max_tokens, std::nullopt);
}

TEST_F(StreamTest, WithoutAModelThereIsNoStream) {
  auto r = engine_->stream_message("Hi");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "No model loaded \u2014 call `load_model` first");
  load();
  engine_->unload_model();
  r = engine_->stream_message("Hi");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<InferenceError::NoModelLoaded>(r.error().kind()));
}

TEST_F(StreamTest, ARequestThatCannotBeSentEndsWithAnErrorReasonAndLeavesTheHistory) {
  auto model = load();
  model->fail_next_send("channel error: channel closed");
  LogCapture logs({"zorel::inference::engine"});
  auto rx = unwrap(engine_->stream_message("Hi"));
  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 1u);
  expect_chunk(chunks[0], "", "error: channel error: channel closed", true);
  EXPECT_TRUE(logs.has(err, "ChatEngine: stream_chat_request failed: channel error: channel closed"));
  EXPECT_TRUE(engine_->history().empty());
}

TEST_F(StreamTest, EngineFailuresShortenTheAnswerAndAreOnlyLogged) {
  struct Case {
    ModelResponse failure;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {{ModelResponse::InternalError{"kv cache gone"}},
       "ChatEngine stream internal error: kv cache gone"},
      {{ModelResponse::ValidationError{"prompt too long"}},
       "ChatEngine stream validation error: prompt too long"},
      {{ModelResponse::ModelError{"nan in logits"}}, "ChatEngine stream model error: nan in logits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    auto model = load();
    auto feed = model->feed();
    LogCapture logs({"zorel::inference::engine"});
    auto rx = unwrap(engine_->stream_message("Hi"));
    ASSERT_TRUE(feed.send(text_chunk("Part ")));
    ASSERT_TRUE(feed.send(c.failure));
    ASSERT_TRUE(feed.send(text_chunk("never read")));
    const auto chunks = drain(rx);
    ASSERT_EQ(chunks.size(), 2u);
    expect_chunk(chunks[0], "Part ", std::nullopt, false);
    expect_chunk(chunks[1], "", std::nullopt, true);
    EXPECT_TRUE(logs.has(err, c.log_line)) << logs.all_text();
    EXPECT_EQ(engine_->history(),
              (std::vector{ChatMessage::user("Hi"), ChatMessage::assistant("Part")}));
  }
}

TEST_F(StreamTest, AnAnswerEndsAtAnyOtherResponseOrWhenTheModelLetsGo) {
  for (const bool other : {true, false}) {
    SCOPED_TRACE(other);
    auto model = load();
    auto feed = model->feed();
    auto rx = unwrap(engine_->stream_message("Hi"));
    ASSERT_TRUE(feed.send(text_chunk("Yes", "stop")));
    if (other) {
      ASSERT_TRUE(feed.send({ModelResponse::Other{}}));
    } else {
      feed.reset();
    }
    const auto chunks = drain(rx);
    ASSERT_EQ(chunks.size(), 2u);
    expect_chunk(chunks[1], "", "stop", true);
    EXPECT_EQ(engine_->history().size(), 2u);
  }
}

TEST_F(StreamTest, DroppingTheStreamCancelsTheAnswerButKeepsThePartialReply) {
  auto model = load();
  auto feed = model->feed();
  {
    auto rx = unwrap(engine_->stream_message("Tell me"));
    ASSERT_TRUE(feed.send(text_chunk("Once")));
    const auto first = rx.recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->delta, "Once");
  }
  // The next chunk finds nobody reading; the engine lets go of the answer.
  ASSERT_TRUE(feed.send(text_chunk(" upon")));
  model->wait_released();
  EXPECT_EQ(engine_->history(),
            (std::vector{ChatMessage::user("Tell me"), ChatMessage::assistant("Once upon")}));
  // The model no longer reads this answer's responses.
  EXPECT_FALSE(feed.send(text_chunk(" a time")));
}

TEST_F(StreamTest, TheExchangeGoesToWhicheverModelIsLoadedWhenTheAnswerEnds) {
  // Replaced meanwhile: the new model's history gets it.
  auto first = load();
  auto feed = first->feed();
  auto rx = unwrap(engine_->stream_message("Hi"));
  ASSERT_TRUE(feed.send(text_chunk("Hello")));
  ASSERT_TRUE(rx.recv().has_value());
  load(std::string("new"));
  EXPECT_TRUE(engine_->history().empty());
  feed.reset();
  drain(rx);
  EXPECT_EQ(engine_->history(),
            (std::vector{ChatMessage::user("Hi"), ChatMessage::assistant("Hello")}));

  // Unloaded meanwhile: nothing to add to; the old model answered to the end.
  auto second = load();
  feed = second->feed();
  rx = unwrap(engine_->stream_message("Hi"));
  engine_->unload_model();
  ASSERT_TRUE(feed.send(text_chunk("still here", "stop")));
  feed.reset();
  const auto chunks = drain(rx);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].delta, "still here");
  expect_chunk(chunks[1], "", "stop", true);
  EXPECT_EQ(engine_->info().status, EngineStatus::Unloaded);
}

}  // namespace
}  // namespace zorel
