// What travels into and out of the engine: the Request an engine takes from
// its bounded channel, and the Response values streamed back on each normal
// request's own channel (chunks while generating, then a final answer or an
// error).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corrin_core/media.h"
#include "corrin_core/sampler.h"
#include "corrin_core/tools.h"
#include "rt/channel.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

// ---- request side ----

// A message content: a text or a list of content parts.
using ContentPart = std::map<std::string, nlohmann::json>;
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;
using ChatMessage = std::map<std::string, MessageContent>;

enum class ReasoningEffort { Low, Medium, High };

enum class ImageResponseFormat { Url, B64Json };

struct DiffusionGenerationParams {
  std::size_t height = 720;
  std::size_t width = 1280;
};

struct RequestMessage {
  struct Chat {
    std::vector<ChatMessage> messages;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningEffort> reasoning_effort;
  };
  struct Completion {
    std::string text;
    bool echo_prompt = false;
    std::optional<std::size_t> best_of;
  };
  struct CompletionTokens {
    std::vector<uint32_t> tokens;
  };
  struct MultimodalChat {
    std::vector<DecodedImage> images;
    std::vector<AudioInput> audios;
    std::vector<VideoInput> videos;
    std::vector<ChatMessage> messages;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningEffort> reasoning_effort;
  };
  struct ImageGeneration {
    std::string prompt;
    ImageResponseFormat format = ImageResponseFormat::Url;
    DiffusionGenerationParams generation_params;
    std::optional<std::string> save_file;
  };
  struct SpeechGeneration {
    std::string prompt;
  };
  struct Embedding {
    std::string prompt;
  };
  struct EmbeddingTokens {
    std::vector<uint32_t> prompt;
  };
  std::variant<Chat, Completion, CompletionTokens, MultimodalChat, ImageGeneration,
               SpeechGeneration, Embedding, EmbeddingTokens>
      value;
};

// A ready grammar of the constrained-decoding library, built by the grammar
// layer; opaque here.
struct TopLevelGrammar;

struct Constraint {
  struct Regex {
    std::string pattern;
  };
  struct Lark {
    std::string grammar;
  };
  struct JsonSchema {
    nlohmann::json schema;
  };
  struct Grammar {
    std::shared_ptr<const TopLevelGrammar> grammar;
  };
  struct None {};
  std::variant<Regex, Lark, JsonSchema, Grammar, None> value = None{};
};

// Web-search settings; their meaning belongs to the web-search tool.
enum class WebSearchContentType : uint8_t { Text, Image, Video, News };
struct WebSearchUserLocation {
  std::optional<std::string> country, region, city, timezone;
};
struct WebSearchFilters {
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
};
struct WebSearchOptions {
  uint8_t search_context_size = 0;
  std::optional<WebSearchUserLocation> user_location;
  std::optional<WebSearchFilters> filters;
  bool flag_a = false, flag_b = false;
  std::optional<std::vector<WebSearchContentType>> content_types;
  std::optional<std::size_t> max_results;
  bool flag_c = false;
  std::optional<std::string> text_a, text_b;
};

struct ShellOptions {
  std::vector<std::string> skill_dirs;  // mounted for the shell
};

// A file the request wants produced, and a file attached as input or produced.
struct RequestedFile {
  std::string name;
  std::optional<std::string> mime_type;
};
struct File {
  std::string name;
  std::optional<std::string> mime_type;
  std::vector<uint8_t> bytes;
};

struct SearchResult {
  std::string title, url, content;
};

struct AgentToolApproval {
  std::string call_id, tool_name, description;
  nlohmann::json arguments;
};

using SearchCallback =
    std::function<Result<std::vector<SearchResult>>(const nlohmann::json& search_params)>;
using AgentToolApprovalHandler = std::function<bool(const AgentToolApproval&)>;
using AgenticCallback = std::function<void(const nlohmann::json&)>;

struct Response;

// One chat, completion, image, speech or embedding job. Copies share the
// response channel (one more sender), the callbacks and the processors.
struct NormalRequest {
  RequestMessage messages;
  SamplingParams sampling_params;
  rt::Sender<Response> response;
  bool return_logprobs = false;
  bool is_streaming = false;
  std::size_t id = 0;
  Constraint constraint;
  std::optional<std::string> suffix;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::shared_ptr<const CustomLogitsProcessor>>> logits_processors;
  bool return_raw_logits = false;
  std::optional<WebSearchOptions> web_search_options;
  bool enable_code_execution = false;
  bool agentic_flag_b = false;
  std::optional<ShellOptions> shell_options;
  std::optional<std::shared_ptr<const SearchCallback>> search_callback;
  bool enable_shell = false;
  bool agentic_flag_d = false;
  std::optional<std::shared_ptr<const AgentToolApprovalHandler>> agent_approval_handler;
  std::optional<std::shared_ptr<const AgenticCallback>> agentic_callback;
  std::optional<std::size_t> max_tool_rounds;
  std::optional<std::string> tool_dispatch_url;
  std::optional<std::string> model_id;
  bool truncate_sequence = false;
  std::optional<std::string> session_id;
  std::optional<std::vector<RequestedFile>> files;
  std::vector<File> input_files;
};

struct TokenizationRequest {
  std::variant<std::vector<ChatMessage>, std::string> text;
  std::optional<std::vector<Tool>> tools;
  bool add_generation_prompt = true;
  bool add_special_tokens = true;
  std::optional<bool> enable_thinking;
  std::optional<ReasoningEffort> reasoning_effort;
  rt::Sender<Result<std::vector<uint32_t>>> response;
};

struct DetokenizationRequest {
  std::vector<uint32_t> tokens;
  bool skip_special_tokens = true;
  rt::Sender<Result<std::string>> response;
};

// The quantization runtime's calibration progress; opaque to this layer.
struct CalibrationStatus {
  std::string text;
};

struct CalibrationRequest {
  struct Begin {};
  struct Status {};
  struct Apply {
    std::optional<std::vector<std::string>> quant_types;
  };
  std::variant<Begin, Status, Apply> command;
  rt::Sender<Result<CalibrationStatus>> response;
};

struct Request {
  struct ReIsq {
    std::string isq_type;  // a quantization type name
  };
  struct Terminate {};
  struct TerminateAllSeqsNextStep {};
  std::variant<std::unique_ptr<NormalRequest>, ReIsq, CalibrationRequest, TokenizationRequest,
               DetokenizationRequest, Terminate, TerminateAllSeqsNextStep>
      value;
};

// Process-wide: every running sequence ends at the next scheduling step.
extern std::atomic<bool> TERMINATE_ALL_NEXT_STEP;

// ---- response side ----

struct ResponseLogprob {
  std::string token;
  float logprob = 0.0f;
  std::optional<std::vector<uint8_t>> bytes;
  std::vector<TopLogprob> top_logprobs;
};

// The response form of log-probabilities (distinct from the sampler's).
struct ResponseLogprobs {
  std::optional<std::vector<ResponseLogprob>> content;
};

struct ResponseMessage {
  std::optional<std::string> content;
  std::string role = "assistant";
  std::optional<std::vector<ToolCallResponse>> tool_calls;
  std::optional<std::string> reasoning_content;
};
using Delta = ResponseMessage;

struct Choice {
  std::string finish_reason;
  std::size_t index = 0;
  ResponseMessage message;
  std::optional<ResponseLogprobs> logprobs;
};

struct ChunkChoice {
  std::optional<std::string> finish_reason;
  std::size_t index = 0;
  Delta delta;
  std::optional<ResponseLogprob> logprobs;
};

struct Usage {
  std::size_t completion_tokens = 0;
  std::size_t prompt_tokens = 0;
  std::size_t total_tokens = 0;
  float avg_tok_per_sec = 0.0f;
  float avg_prompt_tok_per_sec = 0.0f;
  float avg_compl_tok_per_sec = 0.0f;
  float total_time_sec = 0.0f;
  float total_prompt_time_sec = 0.0f;
  float total_completion_time_sec = 0.0f;
};

struct AgenticToolCallRecord {
  std::string call_id, tool_name, arguments;
  std::vector<std::string> outputs, sources;
  std::size_t round = 0;
};

struct AgenticToolCallData {
  std::string kind;
  nlohmann::json data;
  std::vector<DecodedImage> images;
};

inline constexpr const char* kSystemFingerprint = "local";

struct ChatCompletionResponse {
  std::string id;
  std::vector<Choice> choices;
  uint64_t created = 0;
  std::string model;
  std::string system_fingerprint = kSystemFingerprint;
  std::string object = "chat.completion";
  Usage usage;
  std::optional<std::vector<AgenticToolCallRecord>> agentic_tool_calls;
  std::optional<std::vector<File>> produced_files;
  std::optional<std::string> agentic_text;
};

struct ChatCompletionChunkResponse {
  std::string id;
  std::vector<ChunkChoice> choices;
  unsigned __int128 created = 0;
  std::string model;
  std::string system_fingerprint = kSystemFingerprint;
  std::string object = "chat.completion.chunk";
  std::optional<Usage> usage;
  std::optional<std::string> agentic_text;
};

struct CompletionChoice {
  std::string finish_reason;
  std::size_t index = 0;
  std::string text;
  std::optional<ResponseLogprobs> logprobs;
};

struct CompletionResponse {
  std::string id;
  std::vector<CompletionChoice> choices;
  uint64_t created = 0;
  std::string model;
  std::string system_fingerprint = kSystemFingerprint;
  std::string object = "text_completion";
  Usage usage;
};

struct CompletionChunkChoice {
  std::string text;
  std::size_t index = 0;
  std::optional<ResponseLogprob> logprobs;
  std::optional<std::string> finish_reason;
};

struct CompletionChunkResponse {
  std::string id;
  std::vector<CompletionChunkChoice> choices;
  uint64_t created = 0;
  std::string model;
  std::string system_fingerprint = kSystemFingerprint;
  std::string object = "text_completion";
};

struct ImageChoice {
  std::optional<std::string> url;
  std::optional<std::string> b64_json;
};

struct ImageGenerationResponse {
  uint64_t created = 0;
  std::vector<ImageChoice> data;
};

// Payloads of the response variants, one struct per variant.
namespace response {
struct InternalError { Error error; };
struct ValidationError { Error error; };
struct ModelError { std::string message; ChatCompletionResponse partial; };
struct Done { ChatCompletionResponse response; };
struct Chunk { ChatCompletionChunkResponse chunk; };
struct CompletionModelError { std::string message; CompletionResponse partial; };
struct CompletionDone { CompletionResponse response; };
struct CompletionChunk { CompletionChunkResponse chunk; };
struct ImageGeneration { ImageGenerationResponse response; };
struct Speech { std::shared_ptr<const std::vector<float>> pcm; std::size_t rate = 0; std::size_t channels = 0; };
struct Raw { std::vector<Tensor> logits_chunks; std::vector<uint32_t> tokens; };
struct Embeddings { std::vector<float> embeddings; std::size_t prompt_tokens = 0; std::size_t total_tokens = 0; };
struct AgenticToolCall { bool finished = false; AgenticToolCallData data; std::string tool_name; std::size_t position = 0; };
struct BlockDenoisingProgress { std::vector<uint32_t> tokens; std::optional<std::string> text; std::size_t step = 0; std::size_t total_steps = 0; };
struct AgentToolApprovalEvent { AgentToolApproval approval; };
struct FileProduced { File file; };
}  // namespace response

struct ResponseOk {
  std::variant<response::Done, response::Chunk, response::CompletionDone,
               response::CompletionChunk, response::ImageGeneration, response::Speech,
               response::Raw, response::Embeddings, response::AgenticToolCall,
               response::BlockDenoisingProgress, response::AgentToolApprovalEvent,
               response::FileProduced>
      value;
};

struct ResponseErr {
  std::variant<response::InternalError, response::ValidationError, response::ModelError,
               response::CompletionModelError>
      value;
};

// One answer on a request's channel. Moved, never copied.
struct Response {
  std::variant<response::InternalError, response::ValidationError, response::ModelError,
               response::Done, response::Chunk, response::CompletionModelError,
               response::CompletionDone, response::CompletionChunk, response::ImageGeneration,
               response::Speech, response::Raw, response::Embeddings, response::AgenticToolCall,
               response::BlockDenoisingProgress, response::AgentToolApprovalEvent,
               response::FileProduced>
      value;

  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  template <class P>
    requires(!std::is_same_v<std::decay_t<P>, Response>)
  Response(P&& payload) : value(std::forward<P>(payload)) {}  // NOLINT: implicit by design

  // Success for the twelve answer kinds, the boxed error for the four error
  // kinds; the payload is moved over unchanged.
  tl::expected<ResponseOk, std::unique_ptr<ResponseErr>> as_result() &&;
};

}  // namespace corrin_core
