// The on-device model as the engine SDK builds and runs it: the preset's
// builder, the sampling a load picks when the caller gives none, and the
// adapter that lets the chat engine drive an SDK model.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corrin_sdk/gguf.h"
#include "corrin_sdk/messages.h"
#include "zorel/inference/engine.h"

namespace zorel {

// The preset's builder: its repository and files, the cached hub token, and
// its tokenizer repository and chat template when it has them.
corrin_sdk::GgufModelBuilder model_builder(const GgufModelConfig& config);

// Builds and starts the preset's model (downloading missing files through
// the hub cache); the error is the SDK error's text.
tl::expected<std::shared_ptr<ChatModel>, std::string> build_model(const GgufModelConfig& config);

// Temperature 0.7, top-p 0.95, nothing else but the answer length: 4096 new
// tokens for the publisher's larger-context Qwen3 repositories (exact id),
// else 512.
SamplingConfig default_sampling(std::string_view model_id);

// ["a.gguf", "b.gguf"]
std::string files_list_text(const std::vector<std::string>& files);

// The SDK request of a chat request: its messages in order and its sampling;
// every other option at the builder's default.
corrin_sdk::RequestBuilder to_request_builder(const ChatRequest& request);

// One engine response as the chat engine reads it.
ModelResponse to_model_response(corrin_core::Response response);

// Drives a running SDK model.
class SdkChatModel : public ChatModel {
 public:
  explicit SdkChatModel(corrin_sdk::Model model) : model_(std::move(model)) {}

  tl::expected<FinalAnswer, std::string> send_chat_request(const ChatRequest& request) override;
  tl::expected<std::unique_ptr<ChatResponseStream>, std::string> stream_chat_request(
      const ChatRequest& request) override;

 private:
  corrin_sdk::Model model_;
};

}  // namespace zorel
