// The model as the chat engine drives it: the request it sends, the
// responses it reads back, and the ChatModel interface that the model load
// (or a test's canned model) implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "zorel/inference/types.h"

namespace zorel {

// The settings of one chat request to the model.
struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;
  std::optional<double> top_p;
  uint64_t top_k = 1;  // the model's top_k, or 1 when it has none
  std::optional<double> min_p;
  std::optional<uint64_t> max_tokens;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  // Repetition penalty: always unset.
};

// The final answer of a non-streaming request: the optional text of each
// choice, in order.
struct FinalAnswer {
  std::vector<std::optional<std::string>> choices;
};

// One response of a streamed chat request, as the model's engine sends it.
struct ModelResponse {
  struct ChunkChoice {
    std::optional<std::string> content;        // the delta's text
    std::optional<std::string> finish_reason;
  };
  // One streamed step; only its first choice is read.
  struct Chunk {
    std::vector<ChunkChoice> choices;
  };
  struct InternalError {
    std::string text;
  };
  struct ValidationError {
    std::string text;
  };
  // A failure of the model part-way through; the partial answer is not kept.
  struct ModelError {
    std::string message;
  };
  // The final answer.
  struct Done {};
  // Any other kind of response: ends the reply like Done.
  struct Other {};
  std::variant<Chunk, InternalError, ValidationError, ModelError, Done, Other> value;
};

// The responses of one streamed request, in the order the model sent them.
// Dropping it tells the model that nobody reads the answer any more.
class ChatResponseStream {
 public:
  virtual ~ChatResponseStream() = default;
  // Waits for the next response; nothing once the model has let go of the
  // request.
  virtual std::optional<ModelResponse> next() = 0;
};

// A running model as the chat engine drives it. Implementations must be
// thread-safe; dropping the last handle lets the model stop.
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // One non-streaming chat request; the error is the SDK error's text.
  virtual tl::expected<FinalAnswer, std::string> send_chat_request(const ChatRequest& request) = 0;
  // Sends one streamed chat request; the error (the request could not be
  // sent) is the SDK error's text.
  virtual tl::expected<std::unique_ptr<ChatResponseStream>, std::string> stream_chat_request(
      const ChatRequest& request) = 0;
};

}  // namespace zorel
