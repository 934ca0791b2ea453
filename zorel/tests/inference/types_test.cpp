#include "zorel/inference/types.h"

#include <gtest/gtest.h>

namespace zorel {
namespace {

using namespace std::chrono_literals;

TEST(ChatTypes, MessagesAndRolesAsJson) {
  EXPECT_EQ(to_json(ChatMessage::user("Hi")).dump(), R"({"role":"user","content":"Hi"})");
  EXPECT_EQ(to_json(std::vector{ChatMessage::system("s"), ChatMessage::assistant("a")}).dump(),
            R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"}])");
  for (const auto role : {ChatRole::System, ChatRole::User, ChatRole::Assistant})
    EXPECT_EQ(chat_role_from_string(to_string(role)), role);
  EXPECT_EQ(chat_role_from_string("tool"), std::nullopt);
}

TEST(ChatTypes, StatusNames) {
  const std::pair<EngineStatus, const char*> cases[] = {
      {EngineStatus::Unloaded, "unloaded"}, {EngineStatus::Loading, "loading"},
      {EngineStatus::Ready, "ready"},       {EngineStatus::Generating, "generating"},
      {EngineStatus::Error, "error"}};
  for (const auto& [s, name] : cases) EXPECT_EQ(to_string(s), name);
}

TEST(ChatTypes, StatusReply) {
  EXPECT_EQ(to_json_text(EngineInfo{}),
            R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})");
  const auto preset = GgufModelConfig::qwen25_1_5b();
  const EngineInfo ready{EngineStatus::Ready, preset.display_name, preset.approx_memory, 4};
  EXPECT_EQ(to_json_text(ready),
            R"j({"status":"ready","model_name":"Qwen 2.5 1.5B","approx_memory":"~941 MB (GGUF Q4_K_M)","history_length":4})j");
}

TEST(ChatTypes, ModelPreset) {
  const auto p = GgufModelConfig::qwen25_1_5b();
  EXPECT_TRUE(p.model_id.ends_with("/Qwen2.5-1.5B-Instruct-GGUF")) << p.model_id;
  EXPECT_GT(p.model_id.find('/'), 0u);
  EXPECT_EQ(p.files, std::vector<std::string>{"Qwen2.5-1.5B-Instruct-Q4_K_M.gguf"});
  EXPECT_EQ(p.display_name, "Qwen 2.5 1.5B");
  EXPECT_EQ(p.approx_memory, "~941 MB (GGUF Q4_K_M)");
  EXPECT_EQ(p.tok_model_id, std::nullopt);
  EXPECT_EQ(p.chat_template, std::nullopt);
}

TEST(ChatTypes, ErrorTexts) {
  const std::pair<InferenceError, const char*> cases[] = {
      {InferenceError{InferenceError::NoModelLoaded{}}, "No model loaded \u2014 call `load_model` first"},
      {InferenceError{InferenceError::AlreadyLoaded{"m"}}, "Model is already loaded: m"},
      {InferenceError{InferenceError::BuildFailed{"x"}}, "Failed to build model: x"},
      {InferenceError{InferenceError::InferenceFailed{"y"}}, "Inference failed: y"},
      {InferenceError{InferenceError::Cancelled{}}, "Model loading was cancelled"},
      {InferenceError{InferenceError::Other{"plain"}}, "plain"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(ChatTypes, Durations) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0.0s"},
      {12340ms, "12.3s"},
      {61300ms, "1m 1.3s"},
      {125s, "2m 5.0s"},
      {3600s, "60m 0.0s"},
      {59960ms, "60.0s"},
      {119960ms, "1m 60.0s"},
      {-5s, "-5.0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text) << d.count();
}

}  // namespace
}  // namespace zorel
