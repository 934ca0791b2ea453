#include "inference/model_build.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "build_settings.h"
#include "inference/token.h"

namespace zorel {

namespace {

namespace resp = corrin_core::response;

corrin_sdk::TextMessageRole sdk_role(ChatRole role) {
  switch (role) {
    case ChatRole::System: return corrin_sdk::TextMessageRole::system();
    case ChatRole::Assistant: return corrin_sdk::TextMessageRole::assistant();
    case ChatRole::User: break;
  }
  return corrin_sdk::TextMessageRole::user();
}

// The SDK stream of one request. Dropping it drops the response receiver,
// which tells the engine that nobody reads the answer.
class SdkResponseStream : public ChatResponseStream {
 public:
  explicit SdkResponseStream(corrin_sdk::Stream stream) : stream_(std::move(stream)) {}
  std::optional<ModelResponse> next() override {
    auto r = stream_.next();
    if (!r) return std::nullopt;
    return to_model_response(std::move(*r));
  }

 private:
  corrin_sdk::Stream stream_;
};

}  // namespace

corrin_sdk::GgufModelBuilder model_builder(const GgufModelConfig& config) {
  auto builder =
      corrin_sdk::GgufModelBuilder(config.model_id, config.files).with_token_source(hf_token_source());
  if (config.tok_model_id) builder = std::move(builder).with_tok_model_id(*config.tok_model_id);
  if (config.chat_template) builder = std::move(builder).with_chat_template(*config.chat_template);
  return builder;
}

tl::expected<std::shared_ptr<ChatModel>, std::string> build_model(const GgufModelConfig& config) {
  auto model = model_builder(config).build();
  if (!model) return tl::unexpected(model.error().message());
  return std::make_shared<SdkChatModel>(std::move(*model));
}

SamplingConfig default_sampling(std::string_view model_id) {
  static constexpr std::array<std::string_view, 7> kLongAnswerRepos = {
      "Qwen_Qwen3-0.6B-GGUF", "Qwen_Qwen3-1.7B-GGUF", "Qwen_Qwen3-4B-GGUF",
      "Qwen_Qwen3-8B-GGUF",   "Qwen_Qwen3-14B-GGUF",  "Qwen_Qwen3-32B-GGUF",
      "Qwen_Qwen3-4B-Thinking-2507-GGUF"};
  bool long_answers = false;
  const std::string prefix = std::string(build_settings::model_publisher()) + "/";
  if (model_id.starts_with(prefix)) {
    const std::string_view repo = model_id.substr(prefix.size());
    for (std::string_view r : kLongAnswerRepos) long_answers = long_answers || repo == r;
  }
  SamplingConfig s;
  s.temperature = 0.7;
  s.top_p = 0.95;
  s.max_tokens = long_answers ? 4096 : 512;
  return s;
}

std::string files_list_text(const std::vector<std::string>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + files[i] + "\"";
  }
  return out + "]";
}

corrin_sdk::RequestBuilder to_request_builder(const ChatRequest& request) {
  corrin_sdk::RequestBuilder b;
  for (const ChatMessage& m : request.messages)
    b = std::move(b).add_message(sdk_role(m.role), m.content);
  corrin_core::SamplingParams& s = b.sampling_params;
  s.temperature = request.temperature;
  s.top_p = request.top_p;
  s.top_k = static_cast<std::size_t>(request.top_k);
  s.min_p = request.min_p;
  if (request.max_tokens) s.max_len = static_cast<std::size_t>(*request.max_tokens);
  else s.max_len.reset();
  s.frequency_penalty = request.frequency_penalty;
  s.presence_penalty = request.presence_penalty;
  s.repetition_penalty.reset();
  return b;
}

ModelResponse to_model_response(corrin_core::Response response) {
  return std::visit(
      [](auto& r) -> ModelResponse {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, resp::Chunk>) {
          ModelResponse::Chunk chunk;
          for (auto& c : r.chunk.choices)
            chunk.choices.push_back({std::move(c.delta.content), std::move(c.finish_reason)});
          return {std::move(chunk)};
        } else if constexpr (std::is_same_v<R, resp::InternalError>) {
          return {ModelResponse::InternalError{r.error.message()}};
        } else if constexpr (std::is_same_v<R, resp::ValidationError>) {
          return {ModelResponse::ValidationError{r.error.message()}};
        } else if constexpr (std::is_same_v<R, resp::ModelError>) {
          return {ModelResponse::ModelError{std::move(r.message)}};
        } else if constexpr (std::is_same_v<R, resp::Done>) {
          return {ModelResponse::Done{}};
        } else {
          return {ModelResponse::Other{}};
        }
      },
      response.value);
}

tl::expected<FinalAnswer, std::string> SdkChatModel::send_chat_request(const ChatRequest& request) {
  auto answer = model_.send_chat_request(to_request_builder(request));
  if (!answer) return tl::unexpected(answer.error().to_string());
  FinalAnswer out;
  for (auto& c : answer->choices) out.choices.push_back(std::move(c.message.content));
  return out;
}

tl::expected<std::unique_ptr<ChatResponseStream>, std::string> SdkChatModel::stream_chat_request(
    const ChatRequest& request) {
  auto stream = model_.stream_chat_request(to_request_builder(request));
  if (!stream) return tl::unexpected(stream.error().to_string());
  return std::make_unique<SdkResponseStream>(std::move(*stream));
}

}  // namespace zorel
