#include "engine/add_request.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/engine.h"
#include "kv_cache/either_cache.h"
#include "kv_cache/hybrid_cache.h"
#include "kv_cache/kv_cache.h"
#include "paged_attention/config.h"
#include "pipeline/chat_template/format_queries.h"
#include "pipeline/chat_template/processing.h"
#include "reasoning_parsers/tag_based.h"
#include "sequence/sequence.h"
#include "tools/state.h"
#include "topology/isq_names.h"
#include "utils/log_target.h"
#include "utils/tokenizer.h"

namespace corrin_core {

namespace {

using pipeline::ChatTemplate;
using pipeline::MessageMap;
using pipeline::MessageValue;

spdlog::logger& log() {
  static const auto logger = utils::log_target("corrin_core::engine::add_request");
  return *logger;
}

template <class T>
void send_or_warn(rt::Sender<T>& sender, T value) {
  if (!sender.send(std::move(value))) log().warn("Receiver disconnected");
}

void send_validation(rt::Sender<Response>& to, std::string text) {
  send_or_warn(to, Response(response::ValidationError{Error::msg(std::move(text))}));
}
void send_internal(rt::Sender<Response>& to, Error e) {
  send_or_warn(to, Response(response::InternalError{std::move(e)}));
}

// The pipeline as the chat-template processor reads it: its template record
// and the library tokenizer behind its tokenizer view.
class PipelineSource final : public pipeline::ProcessorSource {
 public:
  explicit PipelineSource(const pipeline::Pipeline& p) : p_(p) {}
  std::shared_ptr<const ChatTemplate> get_chat_template() const override {
    return p_.get_chat_template();
  }
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override {
    const auto tok = std::dynamic_pointer_cast<const utils::LibraryTokenizer>(p_.tokenizer());
    return tok ? tok->shared() : nullptr;
  }

 private:
  const pipeline::Pipeline& p_;
};

std::vector<MessageMap> to_message_maps(const std::vector<ChatMessage>& messages) {
  std::vector<MessageMap> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    MessageMap map;
    for (const auto& [key, content] : m) {
      if (const auto* text = std::get_if<std::string>(&content)) {
        map.set(key, MessageValue{*text});
      } else {
        std::vector<nlohmann::ordered_json> parts;
        for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
          nlohmann::ordered_json obj = nlohmann::ordered_json::object();
          for (const auto& [k, v] : part) obj[k] = nlohmann::ordered_json::parse(v.dump());
          parts.push_back(std::move(obj));
        }
        map.set(key, MessageValue{std::move(parts)});
      }
    }
    out.push_back(std::move(map));
  }
  return out;
}

std::optional<pipeline::EffortLevel> to_effort(std::optional<ReasoningEffort> e) {
  if (!e) return std::nullopt;
  switch (*e) {
    case ReasoningEffort::Low: return pipeline::EffortLevel::Low;
    case ReasoningEffort::Medium: return pipeline::EffortLevel::Medium;
    case ReasoningEffort::High: return pipeline::EffortLevel::High;
  }
  return std::nullopt;
}

bool has_template_text(const std::shared_ptr<const ChatTemplate>& t) {
  return t && t->chat_template.has_value();
}

// Lark regular-expression literal of a pattern: slashes escaped.
std::string lark_regex(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern[i];
      out += pattern[++i];
    } else if (pattern[i] == '/') {
      out += "\\/";
    } else {
      out += pattern[i];
    }
  }
  return "start: /" + out + "/";
}

enum class Kind { Chat, Completion, CompletionTokens, MultimodalChat, ImageGen, Speech, Embedding, EmbeddingTokens };

Kind kind_of(const RequestMessage& m) { return static_cast<Kind>(m.value.index()); }
bool is_text_generation(Kind k) { return k <= Kind::MultimodalChat; }
bool is_chat_kind(Kind k) { return k == Kind::Chat || k == Kind::MultimodalChat; }

bool category_accepts(const pipeline::ModelCategory& c, Kind k) {
  using C = pipeline::ModelCategory;
  if (std::holds_alternative<C::Text>(c.value) || std::holds_alternative<C::Multimodal>(c.value))
    return is_text_generation(k);
  if (std::holds_alternative<C::Diffusion>(c.value)) return k == Kind::ImageGen;
  if (std::holds_alternative<C::Speech>(c.value)) return k == Kind::Speech;
  return k == Kind::Embedding || k == Kind::EmbeddingTokens;
}

uint64_t unix_seconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}
u128 unix_millis() {
  return static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

}  // namespace

Result<std::unique_ptr<SequenceRecognizer>> build_sequence_recognizer(
    const std::shared_ptr<const GrammarParserFactory>& factory, const Constraint& constraint) {
  TopLevelGrammar grammar;
  if (const auto* r = std::get_if<Constraint::Regex>(&constraint.value)) {
    grammar.grammars.push_back(SubGrammar::from_lark(lark_regex(r->pattern)));
  } else if (const auto* l = std::get_if<Constraint::Lark>(&constraint.value)) {
    grammar.grammars.push_back(SubGrammar::from_lark(l->grammar));
  } else if (const auto* j = std::get_if<Constraint::JsonSchema>(&constraint.value)) {
    grammar.grammars.push_back(
        SubGrammar::from_json_schema(nlohmann::ordered_json::parse(j->schema.dump())));
  } else if (const auto* g = std::get_if<Constraint::Grammar>(&constraint.value)) {
    if (!g->grammar) return tl::unexpected(Error::msg("The request's grammar is empty."));
    grammar = *g->grammar;
  } else {
    return std::unique_ptr<SequenceRecognizer>();
  }
  if (!factory) return tl::unexpected(Error::msg("No token environment (llg_factory) found."));
  auto parser = factory->create_parser(grammar);
  if (!parser) return tl::unexpected(Error::msg(parser.error()));
  auto matcher = (*parser)->new_matcher();
  if (!matcher) return tl::unexpected(Error::msg(matcher.error()));
  return std::unique_ptr<SequenceRecognizer>(std::move(*matcher));
}

std::size_t truncation_start(std::size_t len, std::size_t max_seq_len,
                             std::optional<std::size_t> max_new_tokens) {
  const std::size_t reserve = max_new_tokens ? std::min(max_seq_len, *max_new_tokens) : 1;
  const std::size_t keep = max_seq_len > reserve ? max_seq_len - reserve : 0;
  return len > keep ? len - keep : 0;
}

// ---- dispatch ----

void Engine::handle_request(Request request) {
  if (auto* normal = std::get_if<std::unique_ptr<NormalRequest>>(&request.value)) {
    NormalRequest& r = **normal;
    const bool agentic = is_chat_kind(kind_of(r.messages)) &&
                         (r.max_tool_rounds || r.web_search_options || r.tool_dispatch_url) &&
                         r.max_tool_rounds != std::optional<std::size_t>(0);
    if (agentic) {
      // The server-side tool loop is not part of this engine build.
      send_internal(r.response, Error::msg("The server-side tool loop is not available."));
      return;
    }
    if (r.files && !r.files->empty()) {
      send_validation(
          r.response,
          "request.files is set but no agentic surface is enabled (enable_code_execution / tools "
          "/ web_search / enable_shell / max_tool_rounds / tool_dispatch_url). Files cannot be "
          "produced without one of these.");
      return;
    }
    add_request(std::move(r));
    return;
  }
  if (auto* re = std::get_if<Request::ReIsq>(&request.value)) {
    auto p = pipeline_->lock_spin();
    auto parsed = parse_isq_value(re->isq_type, p->device());
    if (const auto* err = std::get_if<std::string>(&parsed)) {
      log().warn("ISQ requantization failed: {}", *err);
      return;
    }
    if (auto r = p->re_isq_model(std::get<IsqType>(parsed)); !r)
      log().warn("ISQ requantization failed: {}", r.error().message());
    return;
  }
  if (auto* cal = std::get_if<CalibrationRequest>(&request.value)) {
    Result<CalibrationStatus> result = tl::unexpected(Error::msg(""));
    {
      auto p = pipeline_->lock_spin();
      if (std::holds_alternative<CalibrationRequest::Begin>(cal->command)) {
        auto b = p->begin_calibration();
        result = b ? p->calibration_status() : Result<CalibrationStatus>(tl::unexpected(b.error()));
      } else if (std::holds_alternative<CalibrationRequest::Status>(cal->command)) {
        result = p->calibration_status();
      } else {
        auto a = p->apply_calibration(*cal);
        result = a ? p->calibration_status() : Result<CalibrationStatus>(tl::unexpected(a.error()));
      }
    }
    if (!result) log().warn("Calibration request failed: {}", result.error().message());
    (void)cal->response.send(std::move(result));
    return;
  }
  if (auto* tok = std::get_if<TokenizationRequest>(&request.value)) {
    tokenize_text(std::move(*tok));
    return;
  }
  if (auto* detok = std::get_if<DetokenizationRequest>(&request.value)) {
    detokenize_text(std::move(*detok));
    return;
  }
  if (std::holds_alternative<Request::TerminateAllSeqsNextStep>(request.value)) {
    TERMINATE_ALL_NEXT_STEP.store(true);
    return;
  }
  // Stop is the main loop's; nothing to do here.
}

void Engine::tokenize_text(TokenizationRequest request) {
  auto p = pipeline_->lock_spin();
  Result<std::vector<uint32_t>> reply = std::vector<uint32_t>{};
  if (const auto* messages = std::get_if<std::vector<ChatMessage>>(&request.text)) {
    const auto processor = p->get_processor();
    if (!processor) {
      reply = tl::unexpected(Error::msg("Pipeline does not include a processor."));
    } else {
      auto r = processor->process(PipelineSource(*p), to_message_maps(*messages),
                                  request.add_generation_prompt, request.add_special_tokens,
                                  request.enable_thinking, to_effort(request.reasoning_effort),
                                  request.tools.value_or(std::vector<Tool>{}));
      if (r)
        reply = std::move(r->first);
      else
        reply = tl::unexpected(r.error());
    }
  } else {
    const auto tokenizer = p->tokenizer();
    if (!tokenizer)
      reply = tl::unexpected(Error::msg("Pipeline does not include a toksnizer."));
    else
      reply = tokenizer->encode(std::get<std::string>(request.text), request.add_special_tokens);
  }
  const bool failed = !reply;
  if (!request.response.send(std::move(reply)) && failed) log().warn("Receiver disconnected");
}

void Engine::detokenize_text(DetokenizationRequest request) {
  auto p = pipeline_->lock_spin();
  Result<std::string> reply = std::string{};
  const auto tokenizer = p->tokenizer();
  if (!tokenizer)
    reply = tl::unexpected(Error::msg("Pipeline does not include a toksnizer."));
  else
    reply = tokenizer->decode(request.tokens, request.skip_special_tokens);
  const bool failed = !reply;
  if (!request.response.send(std::move(reply)) && failed) log().warn("Receiver disconnected");
}

// ---- admission ----

void Engine::add_request(NormalRequest request) {
  const Kind kind = kind_of(request.messages);
  const SamplingParams& sp = request.sampling_params;

  // 1. Room for at least one new token.
  if (is_text_generation(kind) && sp.max_len && *sp.max_len == 0) {
    send_validation(request.response, "max_tokens must be at least 1.");
    return;
  }

  std::shared_ptr<const ChatTemplate> chat_template;
  pipeline::ModelCategory category;
  std::shared_ptr<Tokenizer> tokenizer;
  std::shared_ptr<const pipeline::GeneralMetadata> meta;
  {
    auto p = pipeline_->lock_spin();
    chat_template = p->get_chat_template();
    category = p->category();
    tokenizer = p->tokenizer();
    meta = p->get_metadata();
  }

  // 2. Messages need a chat template.
  if (is_chat_kind(kind) && !has_template_text(chat_template)) {
    send_validation(request.response,
                    "Received messages for a model which does not have a chat template. Either "
                    "use a different model or pass a single string as the prompt");
    return;
  }

  // 3. The request must suit the model's category.
  if (!category_accepts(category, kind)) {
    send_validation(request.response, "Received a request incompatible for this model's category.");
    return;
  }

  // 4. Media of a multimodal chat.
  std::optional<std::vector<DecodedImage>> images;
  std::optional<std::vector<AudioInput>> audios;
  std::optional<std::vector<VideoInput>> videos;
  if (const auto* mm = std::get_if<RequestMessage::MultimodalChat>(&request.messages.value)) {
    images = mm->images;
    audios = mm->audios;
    videos = mm->videos;
  }

  // 5.-7. Tool-call handling.
  std::optional<ToolCallFormat> format;
  if (chat_template) format = pipeline::tool_call_format(*chat_template);
  const bool harmony = format == ToolCallFormat::Harmony;
  bool tool_state = harmony || (request.tools && !request.tools->empty());
  if (request.tool_choice && std::holds_alternative<ToolChoice::FunctionName>(request.tool_choice->value))
    tool_state = true;

  // 8. The prompt.
  std::vector<uint32_t> prompt_tokens;
  std::string prompt_text;
  switch (kind) {
    case Kind::Chat:
    case Kind::MultimodalChat: {
      const RequestMessage::Chat* chat = std::get_if<RequestMessage::Chat>(&request.messages.value);
      const auto* mm = std::get_if<RequestMessage::MultimodalChat>(&request.messages.value);
      const auto& messages = chat ? chat->messages : mm->messages;
      const auto enable_thinking = chat ? chat->enable_thinking : mm->enable_thinking;
      const auto effort = chat ? chat->reasoning_effort : mm->reasoning_effort;
      auto p = pipeline_->lock_spin();
      const auto processor = p->get_processor();
      if (!processor) {
        send_internal(request.response, Error::msg("Pipeline does not include a processor."));
        return;
      }
      auto r = processor->process(PipelineSource(*p), to_message_maps(messages), true, true,
                                  enable_thinking, to_effort(effort),
                                  request.tools.value_or(std::vector<Tool>{}));
      if (!r) {
        send_internal(request.response, r.error());
        return;
      }
      prompt_tokens = std::move(r->first);
      prompt_text = std::move(r->second);
      break;
    }
    case Kind::Completion:
    case Kind::Embedding: {
      const std::string& text = kind == Kind::Completion
                                    ? std::get<RequestMessage::Completion>(request.messages.value).text
                                    : std::get<RequestMessage::Embedding>(request.messages.value).prompt;
      if (!tokenizer) {
        send_validation(request.response, "Completion requests require the pipeline to have a tokenizer");
        return;
      }
      auto ids = tokenizer->encode(text, true);
      if (!ids) {
        send_internal(request.response, ids.error());
        return;
      }
      prompt_tokens = std::move(*ids);
      prompt_text = text;
      break;
    }
    case Kind::CompletionTokens:
    case Kind::EmbeddingTokens: {
      const auto& ids = kind == Kind::CompletionTokens
                            ? std::get<RequestMessage::CompletionTokens>(request.messages.value).tokens
                            : std::get<RequestMessage::EmbeddingTokens>(request.messages.value).prompt;
      if (!tokenizer) {
        send_validation(request.response,
                        "Completion requests w/ raw tokens require the pipeline to have a tokenizer");
        return;
      }
      auto text = tokenizer->decode(ids, false);
      if (!text) {
        send_internal(request.response, Error::msg(text.error().message()));
        return;
      }
      prompt_tokens = ids;
      prompt_text = std::move(*text);
      break;
    }
    case Kind::ImageGen:
      prompt_text = std::get<RequestMessage::ImageGeneration>(request.messages.value).prompt;
      prompt_tokens = {4294967295u};
      break;
    case Kind::Speech:
      prompt_text = std::get<RequestMessage::SpeechGeneration>(request.messages.value).prompt;
      prompt_tokens = {4294967295u};
      break;
  }

  // 9. Nothing to run.
  if (prompt_tokens.empty()) {
    send_validation(request.response, "Received an empty prompt.");
    return;
  }

  // 10. Length against the model's limit.
  using C = pipeline::ModelCategory;
  const bool length_checked = !std::holds_alternative<C::Diffusion>(category.value) &&
                              !std::holds_alternative<C::Speech>(category.value);
  if (length_checked && meta && prompt_tokens.size() > meta->max_seq_len) {
    const std::size_t m = meta->max_seq_len;
    const std::size_t l = prompt_tokens.size();
    if (!request.truncate_sequence) {
      send_validation(request.response,
                      fmt::format("Prompt sequence length is greater than {}, perhaps consider "
                                  "using `truncate_sequence`?",
                                  m));
      return;
    }
    if (std::holds_alternative<C::Embedding>(category.value)) {
      prompt_tokens.resize(m);
      log().warn(
          "Prompt for request {} was {} tokens over the model maximum length. The last {} tokens "
          "were truncated to make space for generation.",
          request.id, l - m, l - m);
    } else {
      const std::size_t start = truncation_start(l, m, sp.max_len);
      prompt_tokens.erase(prompt_tokens.begin(), prompt_tokens.begin() + static_cast<std::ptrdiff_t>(start));
      log().warn(
          "Prompt for request {} was {} tokens over the model maximum length. The first {} tokens "
          "were truncated to make space for generation.",
          request.id, l - m, start);
      // Keeping nothing would leave a sequence without a prompt.
      if (prompt_tokens.empty()) {
        send_validation(request.response, "Received an empty prompt.");
        return;
      }
    }
  }

  // 11. Stop rules.
  std::vector<uint32_t> stop_ids;
  std::vector<std::string> stop_strings;
  if (sp.stop_toks) {
    if (const auto* ids = sp.stop_toks->as_ids()) {
      stop_ids = *ids;
    } else {
      for (const std::string& text : *sp.stop_toks->as_seqs()) {
        if (!tokenizer) {
          send_validation(request.response,
                          "Completion requests require the pipeline to have a tokenizer");
          return;
        }
        auto enc = tokenizer->encode(text, true);
        if (!enc) {
          send_internal(request.response, enc.error());
          return;
        }
        if (enc->size() == 1)
          stop_ids.push_back(enc->front());
        else
          stop_strings.push_back(text);
      }
    }
  }

  // 12. Reasoning parser choice (made per sequence below).
  enum class Reasoning { None, GemmaChannel, GemmaChannelImplicit, ThinkTags, ThinkTagsInside, GemmaThought };
  Reasoning reasoning = Reasoning::None;
  if (chat_template) {
    const bool channel = pipeline::uses_channel_tags(*chat_template);
    if (channel && !pipeline::is_harmony_format(*chat_template)) {
      reasoning = prompt_text.find("<|think|>") != std::string::npos ? Reasoning::GemmaChannelImplicit
                                                                    : Reasoning::GemmaChannel;
    } else if (pipeline::uses_think_tags(*chat_template)) {
      std::string trimmed = prompt_text;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
      reasoning = trimmed.ends_with("<think>") ? Reasoning::ThinkTagsInside : Reasoning::ThinkTags;
    } else if (pipeline::uses_gemma_turns(*chat_template)) {
      reasoning = Reasoning::GemmaThought;
    }
  }
  auto make_reasoning = [&]() -> std::unique_ptr<ReasoningParser> {
    switch (reasoning) {
      case Reasoning::None: return nullptr;
      case Reasoning::GemmaChannel:
        return std::make_unique<TagReasoningContext>(TagReasoningContext::new_gemma_channel());
      case Reasoning::GemmaChannelImplicit:
        return std::make_unique<TagReasoningContext>(
            TagReasoningContext::new_gemma_channel_with_implicit_thinking());
      case Reasoning::ThinkTags:
      case Reasoning::ThinkTagsInside: {
        auto ctx = std::make_unique<TagReasoningContext>(TagReasoningContext::with_tags("<think>", "</think>"));
        ctx->set_in_reasoning(reasoning == Reasoning::ThinkTagsInside);
        return ctx;
      }
      case Reasoning::GemmaThought:
        return std::make_unique<TagReasoningContext>(TagReasoningContext::new_gemma_thought());
    }
    return nullptr;
  };

  // 13. Tool-call state, checked once before any sequence exists.
  const ToolCallFormat state_format = format.value_or(ToolCallFormat::Qwen);
  if (tool_state) {
    auto probe = ToolCallState::create(request.tool_choice.value_or(ToolChoice{ToolChoice::Auto{}}),
                                       request.tools, state_format);
    if (!probe) {
      send_internal(request.response, probe.error());
      return;
    }
  }

  // ---- sampler and group ----
  const bool is_chat = is_chat_kind(kind);
  std::optional<std::size_t> best_of;
  bool echo_prompt = false;
  if (const auto* c = std::get_if<RequestMessage::Completion>(&request.messages.value)) {
    best_of = c->best_of;
    echo_prompt = c->echo_prompt;
  }
  SharedGroup group(SequenceGroup(sp.n_choices, request.is_streaming, is_chat, best_of));
  std::unordered_map<uint32_t, float> bias;
  if (sp.logits_bias) bias.insert(sp.logits_bias->begin(), sp.logits_bias->end());
  auto sampler = Sampler::create(
      sp.temperature.value_or(1.0), sp.top_n_logprobs, tokenizer, sp.frequency_penalty,
      sp.presence_penalty, sp.repetition_penalty, sp.dry_params,
      sp.top_k ? static_cast<int64_t>(*sp.top_k) : -1, sp.top_p.value_or(1.0), sp.min_p.value_or(0.0),
      std::move(bias),
      request.logits_processors.value_or(std::vector<std::shared_ptr<const CustomLogitsProcessor>>{}));
  if (!sampler) {
    send_internal(request.response, sampler.error());
    return;
  }
  if (sp.n_choices == 0) {
    send_validation(request.response, "Number of choices must be greater than 0.");
    return;
  }

  const bool text_or_mm = std::holds_alternative<C::Text>(category.value) ||
                          std::holds_alternative<C::Multimodal>(category.value);
  const std::size_t num_layers = meta ? meta->num_hidden_layers : 0;

  for (std::size_t choice = 0; choice < sp.n_choices; ++choice) {
    // Grammar recognizer.
    auto recognizer = build_sequence_recognizer(meta ? meta->grammar_factory : nullptr, request.constraint);
    if (!recognizer) {
      send_validation(request.response, fmt::format("Invalid grammar. {}", recognizer.error().message()));
      return;
    }

    // Preallocated KV cache: zero buffers whose shapes size the first step.
    std::optional<std::vector<std::optional<KvPair>>> preallocated;
    if (text_or_mm) {
      auto p = pipeline_->lock_spin();
      if (p->cache().is_normal()) {
        std::vector<bool> plain;
        {
          auto normal = p->cache().normal();
          for (const KvCache& c : normal->caches) plain.push_back(c.is_single());
        }
        const auto* config = meta ? meta->model_metadata.get() : nullptr;
        if (!config) {
          send_internal(request.response,
                        Error::msg("If a model has a NormalCache it must have a model metadata"));
          return;
        }
        DType dtype = meta->activation_dtype;
        const Device device = p->device();
        if (device.is_cpu() && dtype == DType::F32 && cpu_kv_f16()) dtype = DType::F16;
        const std::size_t padded = (prompt_tokens.size() + 511) / 512 * 512;
        std::vector<std::optional<KvPair>> pairs;
        for (std::size_t l = 0; l < config->num_layers(); ++l) {
          if (l < plain.size() && plain[l] && config->uses_own_kv_cache_for_layer(l)) {
            const std::size_t heads = config->num_kv_heads_for_layer(l);
            const tessra_core::Shape ks{1, heads, padded, config->k_head_dim_for_layer(l)};
            const tessra_core::Shape vs{1, heads, padded, config->v_head_dim_for_layer(l)};
            auto k = Tensor::zeros(ks, dtype, device);
            if (!k) {
              send_internal(request.response, Error::msg("Failed to allocate preallocated KV cache."));
              return;
            }
            if (ks == vs) {
              pairs.emplace_back(KvPair{*k, *k});
            } else {
              auto v = Tensor::zeros(vs, dtype, device);
              if (!v) {
                send_internal(request.response, Error::msg("Failed to allocate preallocated KV cache."));
                return;
              }
              pairs.emplace_back(KvPair{std::move(*k), std::move(*v)});
            }
          } else {
            pairs.emplace_back(std::nullopt);
          }
        }
        preallocated = std::move(pairs);
      } else {
        preallocated = std::vector<std::optional<KvPair>>{};
      }
    }

    std::unique_ptr<ToolCallState> tool_call_state;
    if (tool_state) {
      auto st = ToolCallState::create(request.tool_choice.value_or(ToolChoice{ToolChoice::Auto{}}),
                                      request.tools, state_format);
      if (!st) {
        send_internal(request.response, st.error());
        return;
      }
      tool_call_state = std::make_unique<ToolCallState>(std::move(*st));
    }

    std::unique_ptr<Sequence> seq;
    {
      auto id = next_sequence_id_->lock_spin();
      SequenceParams params;
      params.tokens = prompt_tokens;
      params.prompt = prompt_text;
      params.id = *id;
      params.timestamp = unix_millis();
      params.layers = num_layers;
      params.response_sender = request.response;
      params.stop_tokens = stop_ids;
      params.stop_strings = stop_strings;
      params.max_len = sp.max_len;
      params.return_logprobs = request.return_logprobs;
      params.is_xlora = meta && meta->is_xlora;
      params.response_index = choice;
      params.created = unix_seconds();
      params.recognizer = std::move(*recognizer);
      params.suffix = request.suffix;
      if (echo_prompt) params.prefix = prompt_text;
      params.images = images;
      params.audios = audios;
      params.videos = videos;
      params.tool_call_state = std::move(tool_call_state);
      params.return_raw_logits = request.return_raw_logits;
      params.is_image_generation = kind == Kind::ImageGen;
      seq = Sequence::new_waiting(std::move(params), *sampler, group);
    }
    seq->preallocated_cache = std::move(preallocated);
    if (is_text_generation(kind)) counters_.total_new_seqs->fetch_add(1, std::memory_order_relaxed);
    if (auto parser = make_reasoning()) seq->enable_reasoning(std::move(parser));

    // Recurrent-state slot of a hybrid model.
    if (!(meta && meta->no_kv_cache)) {
      auto p = pipeline_->lock_spin();
      if (p->cache().is_hybrid()) seq->recurrent_state_idx = p->cache().hybrid()->allocate_seq();
    }

    // Prefix-cache lookup.
    Result<std::optional<MatchingCache>> hit = std::optional<MatchingCache>{};
    {
      auto pc = prefix_cache_->lock_spin();
      hit = pc->search_for_matching_cache(seq->tokens, seq->image_hashes(), seq->audio_hashes(),
                                          seq->video_hashes());
    }
    if (!hit) {
      send_internal(request.response, hit.error());
      return;
    }
    if (*hit) {
      MatchingCache& m = **hit;
      counters_.scheduler.prefix_cache_hits->fetch_add(1, std::memory_order_relaxed);
      if (m.recurrent_snapshots && seq->recurrent_state_idx) {
        auto p = pipeline_->lock_spin();
        if (p->cache().is_hybrid()) {
          auto r = p->cache().hybrid()->restore_recurrent_state(*seq->recurrent_state_idx,
                                                                *m.recurrent_snapshots);
          if (!r)
            log().warn("Failed to restore recurrent state from prefix cache: {}", r.error().message());
        }
      }
      seq->multimodal.keep_num_images(m.images_to_keep);
      seq->multimodal.keep_num_audios(m.audios_to_keep);
      seq->multimodal.keep_num_videos(m.videos_to_keep);
      seq = Sequence::prefill_v2_normal(std::move(seq), std::move(m.normal), std::move(m.toks), m.offset);
    }

    *next_sequence_id_->lock_spin() += 1;
    scheduler_->lock_spin()->add_seq(std::move(seq));
  }
  work_notify_->notify_one();
}

}  // namespace corrin_core
