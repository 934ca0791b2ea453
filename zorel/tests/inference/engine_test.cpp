#include "zorel/inference/engine.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zorel {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using zorel_test::LogCapture;

// A model that answers with a fixed result and keeps the last request.
class FakeModel : public ChatModel {
 public:
  explicit FakeModel(tl::expected<FinalAnswer, std::string> answer) : answer_(std::move(answer)) {}
  tl::expected<FinalAnswer, std::string> send_chat_request(const ChatRequest& request) override {
    last = request;
    return answer_;
  }
  tl::expected<std::unique_ptr<ChatResponseStream>, std::string> stream_chat_request(
      const ChatRequest&) override {
    return tl::unexpected(std::string("this model does not stream"));
  }
  std::optional<ChatRequest> last;

 private:
  tl::expected<FinalAnswer, std::string> answer_;
};

SamplingConfig app_sampling() {
  SamplingConfig s;
  s.temperature = 0.7;
  s.top_p = 0.95;
  s.max_tokens = 512;
  return s;
}

template <class T>
T unwrap(InferenceResult<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(*r);
}

class ChatEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeModel> load(tl::expected<FinalAnswer, std::string> answer) {
    auto model = std::make_shared<FakeModel>(std::move(answer));
    engine_->set_loaded({app_sampling(), {}, GgufModelConfig::qwen25_1_5b(), std::nullopt, model});
    return model;
  }
  std::shared_ptr<ChatEngine> engine_ = ChatEngine::with_app_id(std::nullopt);
};

TEST_F(ChatEngineTest, StatusReplyFollowsTheModel) {
  EXPECT_EQ(to_json_text(engine_->info()),
            R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})");
  load(FinalAnswer{});
  engine_->push_history(ChatMessage::user("Hi"));
  engine_->push_history(ChatMessage::assistant("Hello"));
  EXPECT_EQ(to_json_text(engine_->info()),
            R"j({"status":"ready","model_name":"Qwen 2.5 1.5B","approx_memory":"~941 MB (GGUF Q4_K_M)","history_length":2})j");
  EXPECT_EQ(engine_->history(),
            (std::vector{ChatMessage::user("Hi"), ChatMessage::assistant("Hello")}));
}

TEST_F(ChatEngineTest, WithoutAModelEverythingIsQuietlyEmpty) {
  LogCapture logs({"zorel::inference::engine"});
  engine_->push_history(ChatMessage::user("dropped"));
  engine_->set_system_prompt("dropped");
  EXPECT_TRUE(engine_->history().empty());
  EXPECT_EQ(engine_->clear_history(), 0u);
  EXPECT_EQ(engine_->unload_model(), std::nullopt);
  EXPECT_TRUE(logs.has(debug, "ChatEngine: unload_model called but no model was loaded."));
  const auto r = engine_->generate({ChatMessage::user("x")}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "No model loaded \u2014 call `load_model` first");
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("cleared"), std::string::npos);
}

TEST_F(ChatEngineTest, ClearAndUnload) {
  load(FinalAnswer{});
  engine_->push_history(ChatMessage::user("a"));
  engine_->push_history(ChatMessage::assistant("b"));
  LogCapture logs({"zorel::inference::engine"});
  EXPECT_EQ(engine_->clear_history(), 2u);
  EXPECT_EQ(engine_->clear_history(), 0u);
  EXPECT_TRUE(logs.has(info, "ChatEngine: cleared 2 history turns."));
  EXPECT_EQ(engine_->unload_model(), "Qwen 2.5 1.5B");
  EXPECT_TRUE(logs.has(info, "ChatEngine: unloading model Qwen 2.5 1.5B"));
  EXPECT_EQ(engine_->info().status, EngineStatus::Unloaded);
}

TEST_F(ChatEngineTest, GenerateBuildsTheRequestAndLeavesHistoryAlone) {
  auto model = load(FinalAnswer{{std::string("  answer \n")}});
  engine_->set_system_prompt("be brief");
  engine_->push_history(ChatMessage::user("old"));
  const auto answer = unwrap(engine_->generate({ChatMessage::user("q")}, std::nullopt));
  EXPECT_EQ(answer.text, "answer");
  EXPECT_FALSE(answer.elapsed.empty());
  ASSERT_TRUE(model->last.has_value());
  EXPECT_EQ(model->last->messages, (std::vector{ChatMessage::system("be brief"), ChatMessage::user("q")}));
  EXPECT_EQ(model->last->temperature, 0.7);
  EXPECT_EQ(model->last->top_p, 0.95);
  EXPECT_EQ(model->last->top_k, 1u);  // none set: 1, not unset
  EXPECT_EQ(model->last->max_tokens, 512u);
  EXPECT_EQ(model->last->frequency_penalty, std::nullopt);
  EXPECT_EQ(engine_->history(), std::vector{ChatMessage::user("old")});

  SamplingConfig own;
  own.top_k = 40;
  ASSERT_TRUE(engine_->generate({ChatMessage::user("q")}, own).has_value());
  EXPECT_EQ(model->last->top_k, 40u);
  EXPECT_EQ(model->last->temperature, std::nullopt);
}

TEST_F(ChatEngineTest, GenerateAnswersAndFailures) {
  load(FinalAnswer{{std::nullopt}});
  EXPECT_EQ(unwrap(engine_->generate({}, std::nullopt)).text, "(empty response)");

  load(tl::unexpected(std::string("channel error: channel closed")));
  auto r = engine_->generate({}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Inference failed: channel error: channel closed");

  load(FinalAnswer{});
  r = engine_->generate({}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Inference failed: the model returned no choice");
}

TEST_F(ChatEngineTest, TelemetryIsOffInABuildWithoutKeys) {
  zorel_test::ScopedEnv off("ZOREL_DISABLE_PULSE", nullptr);
  LogCapture logs({"zorel::inference::engine"});
  EXPECT_EQ(engine_->pulse(), nullptr);
  EXPECT_EQ(engine_->pulse(), nullptr);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.has(info,
                       "ChatEngine: pulse telemetry disabled (DRAVIK_API_KEY / DRAVIK_API_SECRET "
                       "not embedded at SDK build time)"));
}

TEST(PanicHook, LogLineNamesThePayload) {
  auto payload = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return std::current_exception();
    }
  };
  EXPECT_EQ(panic_log_text("a.cpp:3:7", payload(std::runtime_error("broken"))),
            "Zorel panic at a.cpp:3:7: broken");
  EXPECT_EQ(panic_log_text("a.cpp:3:7", payload(std::string("owned"))),
            "Zorel panic at a.cpp:3:7: owned");
  EXPECT_EQ(panic_log_text("x", payload(42)), "Zorel panic at x: <non-string panic payload>");
}

TEST(PanicHook, InstalledOnce) {
  auto first = ChatEngine::with_app_id(std::nullopt);
  const auto hook = std::get_terminate();
  auto second = ChatEngine::with_app_id(std::string("app"));
  EXPECT_EQ(std::get_terminate(), hook);
  EXPECT_EQ(second->app_id(), "app");
  EXPECT_EQ(second->country(), std::nullopt);
}

}  // namespace
}  // namespace zorel
