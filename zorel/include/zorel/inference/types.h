// The chat engine's value types: messages and roles, the engine status and
// its status reply, reply-stream chunks, the engine's errors, sampling
// settings, and the GGUF model preset. Plain values; copyable; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace zorel {

enum class ChatRole { System, User, Assistant };

// "system", "user" or "assistant": the JSON form, and the name callers use
// when they build their own JSON messages.
std::string_view to_string(ChatRole role);
std::optional<ChatRole> chat_role_from_string(std::string_view name);

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;

  static ChatMessage system(std::string text) { return {ChatRole::System, std::move(text)}; }
  static ChatMessage user(std::string text) { return {ChatRole::User, std::move(text)}; }
  static ChatMessage assistant(std::string text) { return {ChatRole::Assistant, std::move(text)}; }
  bool operator==(const ChatMessage&) const = default;
};

// {"role":...,"content":...}; a list is a JSON array of such objects.
nlohmann::ordered_json to_json(const ChatMessage& m);
nlohmann::ordered_json to_json(const std::vector<ChatMessage>& messages);

enum class EngineStatus { Unloaded, Loading, Ready, Generating, Error };

// "unloaded", "loading", "ready", "generating", "error".
std::string_view to_string(EngineStatus status);

// The status command's reply.
struct EngineInfo {
  EngineStatus status = EngineStatus::Unloaded;
  std::optional<std::string> model_name;
  std::optional<std::string> approx_memory;
  uint64_t history_length = 0;
};

nlohmann::ordered_json to_json(const EngineInfo& info);
// Compact JSON, members in the order status, model_name, approx_memory,
// history_length.
std::string to_json_text(const EngineInfo& info);

// One item of a reply stream; `done` marks the last one.
struct StreamChunk {
  std::string delta;
  std::optional<std::string> finish_reason;
  bool done = false;
};

// The chat engine's error; message() is what callers show or log.
class InferenceError {
 public:
  struct NoModelLoaded {};
  struct AlreadyLoaded { std::string text; };
  struct BuildFailed { std::string text; };
  struct InferenceFailed { std::string text; };
  struct Cancelled {};
  struct Other { std::string text; };
  using Kind = std::variant<NoModelLoaded, AlreadyLoaded, BuildFailed, InferenceFailed, Cancelled, Other>;

  InferenceError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit from a variant
  const Kind& kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

template <class T>
using InferenceResult = tl::expected<T, InferenceError>;

// Sampling settings of every request of a loaded model; an absent field is
// "not set".
struct SamplingConfig {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<uint64_t> top_k;
  std::optional<double> min_p;
  std::optional<uint64_t> max_tokens;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
};

// A GGUF model in a model-hub repository.
struct GgufModelConfig {
  std::string model_id;            // "publisher/repository"
  std::vector<std::string> files;  // GGUF file names, in order
  std::string display_name;
  std::string approx_memory;
  std::optional<std::string> tok_model_id;   // tokenizer from this repository instead
  std::optional<std::string> chat_template;  // instead of the GGUF file's template

  // The application's model: Qwen 2.5 1.5B Instruct, Q4_K_M. The publisher
  // account is a build setting (ZOREL_MODEL_PUBLISHER).
  static GgufModelConfig qwen25_1_5b();
};

// The configuration a model was loaded from.
using LoadedModelConfig = GgufModelConfig;

// "12.3s" under a minute, else "2m 5.0s"; one decimal, rounded to nearest.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace zorel
