// A GGUF model built from a local tiny file answers chat requests through
// its Model handle, from one thread or many; its registry stops and reboots
// its engine.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sdk_fixture.h"

namespace corrin_sdk_test {
namespace {

using corrin_core::Request;
using corrin_sdk::Error;
using corrin_sdk::GgufModelBuilder;
using corrin_sdk::RequestBuilder;
using corrin_sdk::TextMessageRole;
using corrin_core::Response;
namespace resp = corrin_core::response;

RequestBuilder chat(std::size_t max_tokens, const std::string& text = "Hi there") {
  corrin_core::SamplingParams s;
  s.temperature = 0.0;
  s.max_len = max_tokens;
  return RequestBuilder{}.set_sampling(s).add_message(TextMessageRole::user(), text);
}

class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = new corrin_sdk::Model(build_tiny_model()); }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static corrin_sdk::Model* model_;
};
corrin_sdk::Model* ModelTest::model_ = nullptr;

TEST_F(ModelTest, WaitingSendReturnsTheFinalAnswer) {
  const auto answer = sdk_unwrap(model_->send_chat_request(chat(4)));
  ASSERT_EQ(answer.choices.size(), 1u);
  EXPECT_EQ(answer.usage.completion_tokens, 4u);
  EXPECT_EQ(answer.choices[0].finish_reason, "length");
  EXPECT_TRUE(answer.choices[0].message.content.has_value());
}

TEST_F(ModelTest, StreamYieldsChunksEndingInAFinishReason) {
  auto stream = sdk_unwrap(model_->stream_chat_request(chat(5)));
  std::size_t chunks = 0;
  std::optional<std::string> finish;
  while (auto r = stream.next()) {
    auto* chunk = std::get_if<resp::Chunk>(&r->value);
    ASSERT_NE(chunk, nullptr) << "response kind " << r->value.index();
    ++chunks;
    for (const auto& c : chunk->chunk.choices)
      if (c.finish_reason) finish = c.finish_reason;
    if (finish) break;
  }
  EXPECT_EQ(chunks, 5u);
  EXPECT_EQ(finish, "length");
}

TEST_F(ModelTest, EngineRefusalBecomesRequestValidation) {
  const auto r = model_->send_chat_request(chat(0));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<Error::RequestValidation>(r.error().value))
      << r.error().to_string();
  EXPECT_EQ(r.error().to_string(), "request validation error: max_tokens must be at least 1.");
}

TEST_F(ModelTest, RequestsFromSeveralThreadsAreAllAnswered) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<std::size_t> tokens(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = model_->send_chat_request(chat(3 + i % 2, "Hi " + std::to_string(i)));
      if (r)
        tokens[i] = r->usage.completion_tokens;
      else
        errors[i] = r.error().to_string();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(tokens[i], 3u + i % 2) << i;
  }
}

TEST_F(ModelTest, UnknownModelIsARegistryErrorAndConfigLookupFailsAsInference) {
  const auto r = model_->send_chat_request_with_model(chat(2), "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ModelNotFound(\"nope\")");
  const auto c = model_->config_with_model("nope");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "inference error: Model nope not found");
}

TEST_F(ModelTest, ConfigDescribesTheRunningTextModel) {
  const auto c = sdk_unwrap(model_->config_with_model(std::nullopt));
  EXPECT_TRUE(std::holds_alternative<corrin_core::pipeline::ModelCategory::Text>(c.category.value));
  EXPECT_TRUE(c.max_seq_len.has_value());
}

TEST(ModelLifecycle, DroppingTheRegistryStopsItsEngine) {
  std::shared_ptr<corrin_core::EngineThread> thread;
  {
    corrin_sdk::Model model = build_tiny_model();
    const std::string id = unwrap(model.registry()->resolve_alias_or_default(std::nullopt));
    thread = model.registry()->engine_thread(id);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->is_finished());
    sdk_unwrap(model.send_chat_request(chat(2)));
  }
  thread->wait_finished();  // returns only once the engine loop has ended
  EXPECT_TRUE(thread->is_finished());
}

TEST(ModelLifecycle, AnEngineWhoseThreadEndedIsRebootedOnTheNextRequest) {
  corrin_sdk::Model model = build_tiny_model();
  auto& registry = *model.registry();
  const std::string id = unwrap(registry.resolve_alias_or_default(std::nullopt));
  const auto first = registry.engine_thread(id);
  auto sender = unwrap(registry.get_sender(std::nullopt));
  ASSERT_TRUE(sender.send(Request{Request::Terminate{}}));
  first->wait_finished();

  const auto answer = sdk_unwrap(model.send_chat_request(chat(2)));
  EXPECT_EQ(answer.usage.completion_tokens, 2u);
  const auto second = registry.engine_thread(id);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_finished());
}

TEST(GgufModelBuilder, ReloadRecordJoinsTheFileNames) {
  struct Case {
    std::vector<std::string> files;
    std::string joined;
  };
  for (const Case& c : {Case{{"a.gguf", "b.gguf"}, "a.gguf;b.gguf"}, Case{{"a.gguf"}, "a.gguf"},
                        Case{{}, ""}}) {
    const auto cfg = GgufModelBuilder("org/m", c.files).loader_config();
    EXPECT_EQ(cfg.model_selected.quantized_filename, c.joined);
    EXPECT_FALSE(cfg.model_selected.tok_model_id.has_value());
    EXPECT_EQ(cfg.model_selected.quantized_model_id, "org/m");
  }
  const auto b = GgufModelBuilder("org/m", {}).with_chat_template("one").with_chat_template("two");
  EXPECT_EQ(b.chat_template, "two");
}

TEST(GgufModelBuilder, FailedLoadReturnsTheLoaderError) {
  const auto r = GgufModelBuilder(tiny_model_dir().string(), {"missing.gguf"})
                     .with_token_source(corrin_core::pipeline::TokenSource{
                         corrin_core::pipeline::TokenSource::NoToken{}})
                     .build();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace corrin_sdk_test
