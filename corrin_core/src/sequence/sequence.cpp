#include "sequence/sequence.h"


#include <algorithm>
#include <limits>
#include <string_view>

#include <spdlog/spdlog.h>

#include "paged_attention/kv_cache_manager.h"
#include "sequence/utf8.h"

namespace corrin_core {

std::string to_string(const StopReason& r) {
  switch (r.kind) {
    case StopReason::Kind::EosToken:
    case StopReason::Kind::StopToken:
    case StopReason::Kind::StopString: return "stop";
    case StopReason::Kind::MaxLength:
    case StopReason::Kind::ModelMaxLength: return "length";
    case StopReason::Kind::Canceled: return "canceled";
    case StopReason::Kind::GeneratedImage: return "generated_image";
    case StopReason::Kind::GeneratedSpeech: return "generated_speech";
    case StopReason::Kind::ToolCalls: return "tool_calls";
  }
  return "stop";
}

Sequence::Sequence(SequenceParams&& p, Sampler&& s, SharedGroup&& group)
    : id(p.id),
      response_index(p.response_index),
      created(p.created),
      timestamp(p.timestamp),
      response_sender(std::move(p.response_sender)),
      sampler(std::make_shared<const Sampler>(std::move(s))),
      recognizer(std::move(p.recognizer)),
      prompt(std::move(p.prompt)),
      tokens(std::move(p.tokens)),
      prompt_len(tokens.size()),
      max_len(p.max_len),
      stop_tokens(std::move(p.stop_tokens)),
      stop_strings(std::move(p.stop_strings)),
      return_logprobs(p.return_logprobs),
      return_raw_logits(p.return_raw_logits),
      is_image_generation(p.is_image_generation),
      suffix(std::move(p.suffix)),
      prefix(std::move(p.prefix)),
      multimodal(std::move(p.images), std::move(p.audios), std::move(p.videos)),
      tool_call_state(std::move(p.tool_call_state)),
      normal_cache(p.layers),
      draft_normal_cache(p.layers),
      layer_cache(p.layers),
      draft_layer_cache(p.layers),
      group_(std::move(group)) {
  if (p.is_xlora) xlora_cache.emplace(p.layers);
}

std::unique_ptr<Sequence> Sequence::new_waiting(SequenceParams p, Sampler sampler,
                                                SharedGroup group) {
  return std::unique_ptr<Sequence>(new Sequence(std::move(p), std::move(sampler), std::move(group)));
}

SequenceState Sequence::getstate() const {
  std::shared_lock lock(state_lock_);
  return state_;
}

void Sequence::set_state(SequenceState s) {
  if (s.kind == SequenceState::Kind::Failed) {
    auto g = group_.lock();
    if (g->n_choices > 0) --g->n_choices;
  }
  std::unique_lock lock(state_lock_);
  state_ = s;
}

bool Sequence::is_running() const {
  const auto t = getstate().tag();
  return t == 9 || t == 10;
}
bool Sequence::is_waiting() const { return getstate().tag() == 11; }
bool Sequence::is_prompt() const {
  const auto t = getstate().tag();
  return t == 9 || t == 13;
}
bool Sequence::is_completion() const { return getstate().tag() == 10; }
bool Sequence::is_finished_paged_attn() const {
  const auto t = getstate().tag();
  return t <= 8 || t == 12 || t == 14 || t == 15;
}

std::optional<StopReason> Sequence::is_done(uint32_t token,
                                            const std::optional<std::vector<uint32_t>>& eos,
                                            std::size_t max_model_len) const {
  const bool blocked = tool_call_state && tool_call_state->call_required_and_unsatisfied();
  auto contains = [](const std::vector<uint32_t>& v, uint32_t t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  if (eos && contains(*eos, token) && !blocked) return StopReason::eos();
  const SequenceState st = getstate();
  if (st.kind == SequenceState::Kind::Finished && st.reason.kind == StopReason::Kind::Canceled)
    return StopReason::canceled();
  if (contains(stop_tokens, token) && !blocked) return StopReason::stop_token(token);
  const std::size_t generated = tokens.size() > prompt_len ? tokens.size() - prompt_len : 0;
  if (max_len && generated + 1 >= *max_len) return StopReason::max_length(*max_len);
  if (generated >= max_model_len) return StopReason::model_max_length(max_model_len);
  if (!stop_strings.empty() && !blocked) {
    const std::string_view text(reinterpret_cast<const char*>(completion_bytes.data()),
                                completion_bytes.size());
    for (std::size_t i = 0; i < stop_strings.size(); ++i) {
      const std::size_t pos = text.find(stop_strings[i]);
      if (pos != std::string_view::npos) return StopReason::stop_string(i, pos);
    }
  }
  return std::nullopt;
}

void Sequence::add_token(Logprobs lp, std::vector<uint8_t> bytes,
                         const std::optional<StopReason>& stop) {
  const bool end_token = stop && (stop->kind == StopReason::Kind::EosToken ||
                                  stop->kind == StopReason::Kind::StopToken);
  if (!end_token) {
    completion_bytes.insert(completion_bytes.end(), bytes.begin(), bytes.end());
    last_completion_bytes_len = bytes.size();
  }
  last_logprob = lp.logprob;
  stop_reason = stop;
  if (tool_call_state) tool_call_state->strategy().observe_token(lp.token, bytes);
  if (reasoning_parser && !end_token) reasoning_parser->process_bytes(bytes);
  cumulative_logprob += lp.logprob;
  tokens.push_back(lp.token);
  logprobs.push_back(std::move(lp));
  prefill_prompt_toks.reset();
}

std::optional<std::string> Sequence::peek_delta() const {
  const std::size_t from = std::min(stream_idx, completion_bytes.size());
  std::string text = utf8_lossy(std::span<const uint8_t>(completion_bytes).subspan(from));
  if (ends_with_replacement(text)) return std::nullopt;
  if (stream_idx == 0) return std::string(trim_start(text));
  return text;
}

std::optional<std::string> Sequence::get_response_content_delta() {
  if (reasoning_parser) return reasoning_parser->get_content_delta();
  if (tool_call_state) return tool_call_state->strategy().content_delta();
  return std::nullopt;
}
std::optional<std::string> Sequence::get_reasoning_content_delta() {
  if (reasoning_parser) return reasoning_parser->get_reasoning_delta();
  if (tool_call_state) return tool_call_state->strategy().reasoning_delta();
  return std::nullopt;
}
std::optional<std::string> Sequence::get_response_content() const {
  if (reasoning_parser) return reasoning_parser->content();
  if (tool_call_state) return tool_call_state->strategy().content();
  return std::nullopt;
}
std::optional<std::string> Sequence::get_reasoning_content() const {
  if (reasoning_parser) return reasoning_parser->reasoning_content();
  if (tool_call_state) return tool_call_state->strategy().reasoning_content();
  return std::nullopt;
}

void Sequence::enable_reasoning(std::unique_ptr<ReasoningParser> parser) {
  reasoning_parser = std::move(parser);
  reasoning_enabled = true;
}

std::size_t Sequence::len() const {
  if (prefill_prompt_toks) return prefill_prompt_toks->size();
  auto cached = [](const std::optional<KvPair>& pair) -> std::optional<std::size_t> {
    if (!pair) return std::nullopt;
    auto d = pair->first.dim(2);
    if (!d) return std::nullopt;
    return *d + 1;
  };
  if (xlora_cache && !xlora_cache->empty())
    if (auto n = cached(xlora_cache->front())) return *n;
  if (!layer_cache.empty())
    if (auto n = cached(layer_cache.front())) return *n;
  return tokens.size();
}

std::unique_ptr<Sequence> Sequence::prefill_v2_normal(std::unique_ptr<Sequence> seq,
                                                      std::vector<std::shared_ptr<KvCache>> cache,
                                                      std::vector<uint32_t> toks,
                                                      std::size_t offset) {
  seq->normal_cache = std::move(cache);
  seq->prefill_prompt_toks = std::move(toks);
  seq->set_state(SequenceState::of(SequenceState::Kind::PrefillPrompt));
  seq->token_offset = offset;
  seq->cached_prefix_len = offset;
  return seq;
}

void Sequence::set_toks_and_reallocate(std::vector<uint32_t> toks,
                                       LockedKVCacheManager* paged_manager) {
  tokens = std::move(toks);
  prompt_len = tokens.size();
  staged_draft_tokens.clear();
  cached_tensor.reset();
  cached_len = 0;
  ++mm_change_count;
  if (!paged_manager) return;
  cached_prefix_len = 0;
  auto& locked = *paged_manager;
  auto lock = locked.lock_by_polling();
  locked.manager.free(id);
  if (!locked.manager.allocate_slots(id, tokens.size(), {}))
    spdlog::warn("Failed to reallocate KV cache slots for sequence {} ({} tokens)", id,
                 tokens.size());
}

void Sequence::update_time_info() {
  u128 prompt_ms = prompt_time_ms.value_or(0);
  u128 completion_ms = completion_time_ms.value_or(0);
  if (step_started && step_kind != StepKind::None) {
    const auto elapsed = static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - *step_started)
                                               .count());
    if (step_kind == StepKind::Completion) {
      completion_ms += elapsed;
    } else {
      prompt_ms += elapsed > prompt_step_completion_ms ? elapsed - prompt_step_completion_ms : 0;
      completion_ms += prompt_step_completion_ms;
    }
  }
  const std::size_t length = len();
  auto g = group_.lock();
  g->total_prompt_time_ms = prompt_ms;
  g->total_completion_time_ms = completion_ms;
  const u128 max = ~static_cast<u128>(0);
  g->total_time_ms = prompt_ms > max - completion_ms ? max : prompt_ms + completion_ms;
  g->total_prompt_toks = prompt_len;
  g->total_toks = length;
}

std::optional<ResumeWindow> Sequence::resume_window() const {
  if (!prefill_prompt_toks) return std::nullopt;
  return ResumeWindow{prefill_prompt_toks->size(), cached_prefix_len};
}

void Sequence::add_choice_to_group(Choice c) {
  group_.lock()->choices.push_back(std::move(c));
  update_time_info();
}

void Sequence::add_completion_choice_to_group(CompletionChoice c) {
  c.text = prefix.value_or("") + c.text + suffix.value_or("");
  group_.lock()->completion_choices.emplace_back(cumulative_logprob, std::move(c));
  update_time_info();
}

void Sequence::add_streaming_chunk_choice_to_group(ChunkChoice c) {
  group_.lock()->chat_streaming_chunks.push_back(std::move(c));
  update_time_info();
}

void Sequence::add_streaming_completion_chunk_choice_to_group(CompletionChunkChoice c) {
  group_.lock()->completion_streaming_chunks.push_back(std::move(c));
  update_time_info();
}

void Sequence::add_image_choice_to_group(ImageChoice c) {
  group_.lock()->image_choices.push_back(std::move(c));
}

void Sequence::add_speech_pcm_to_group(std::shared_ptr<const std::vector<float>> pcm,
                                       std::size_t rate, std::size_t channels) {
  group_.lock()->speech_pcms.push_back({std::move(pcm), rate, channels});
}

void Sequence::add_raw_choice_to_group(std::vector<Tensor> logits) {
  group_.lock()->raw_choices.emplace_back(std::move(logits), tokens);
  update_time_info();
}

void Sequence::add_embedding_choice_to_group(std::vector<float> embedding) {
  group_.lock()->embedding_choices.push_back(std::move(embedding));
  update_time_info();
}

}  // namespace corrin_core
