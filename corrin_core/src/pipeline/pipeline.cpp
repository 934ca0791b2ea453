#include "pipeline/pipeline.h"

#include <algorithm>
#include <string>

#include "kv_cache/either_cache.h"
#include "paged_attention/block_hash.h"
#include "pipeline/prompt_chunks.h"
#include "prefix_cacher/prefix_cacher.h"
#include "sequence/sequence.h"

namespace corrin_core::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

Error unsupported(const char* text) { return Error::msg(std::string(text)); }

// An AnyMoE operation on a pipeline that cannot become an AnyMoE model: the
// engine never makes such a call.
[[noreturn]] void amoe_unsupported() {
  throw tessra_core::Panic("AnyMoE is not supported by this pipeline.");
}

// The prompt chunk size of a paged step: only graphics devices prefill in
// chunks.
constexpr std::size_t kPagedPromptChunkSize = 4096;

// The current token list of a sequence.
std::vector<uint32_t>& current_tokens(Sequence& s) {
  return s.prefill_prompt_toks ? *s.prefill_prompt_toks : s.tokens;
}

}  // namespace

// ---- common implementations ----

Result<void> Pipeline::begin_calibration() {
  return tl::unexpected(unsupported("This pipeline does not support online calibration."));
}
Result<CalibrationStatus> Pipeline::calibration_status() const {
  return tl::unexpected(unsupported("This pipeline does not support online calibration."));
}
Result<std::shared_ptr<CalibrationReport>> Pipeline::apply_calibration(const CalibrationRequest&) {
  return tl::unexpected(unsupported("This pipeline does not support online calibration."));
}
Result<void> Pipeline::attach_speculative(const SpeculativeConfig&) {
  return tl::unexpected(
      unsupported("This pipeline does not support speculative decoding attachment."));
}
Result<void> Pipeline::sample_block_gen(SeqRefs, std::vector<std::vector<uint32_t>>,
                                        std::vector<std::chrono::nanoseconds>, bool) {
  return tl::unexpected(unsupported("This pipeline does not support block generation."));
}
Result<bool> Pipeline::try_sample_speculative_causal_gen(SeqRefs, const std::vector<Tensor>&,
                                                         PrefixCacheManagerV2&, bool,
                                                         const SharedRng&) {
  return false;
}

std::vector<Tensor> Pipeline::amoe_layer_vars() const { amoe_unsupported(); }
Result<void> Pipeline::amoe_finish_training(std::optional<std::string>) { amoe_unsupported(); }
std::size_t Pipeline::amoe_base_model_trainable_params() const { amoe_unsupported(); }
std::vector<Tensor> Pipeline::amoe_take_cached_gating_outputs() { amoe_unsupported(); }
Result<void> Pipeline::amoe_create_layers(const AnyMoeConfig&, const AnyMoeExpertSources&) {
  amoe_unsupported();
}
Result<std::shared_ptr<AnyMoeTrainingResult>> Pipeline::amoe_pre_train(const AnyMoeTrainingInputs&) {
  amoe_unsupported();
}

Result<void> Pipeline::send_raw_responses(SeqRefs, std::vector<std::vector<Tensor>>) {
  return tl::unexpected(unsupported("This pipeline does not answer with raw logits."));
}
Result<void> Pipeline::send_embedding_responses(SeqRefs, std::vector<std::vector<float>>) {
  return tl::unexpected(unsupported("This pipeline does not answer with embeddings."));
}
Result<void> Pipeline::send_image_responses(SeqRefs, std::vector<DecodedImage>) {
  return tl::unexpected(unsupported("This pipeline does not answer with images."));
}
Result<void> Pipeline::send_speech_responses(SeqRefs,
                                             std::vector<std::shared_ptr<const std::vector<float>>>,
                                             std::vector<std::size_t>, std::vector<std::size_t>) {
  return tl::unexpected(unsupported("This pipeline does not answer with speech."));
}

Result<void> Pipeline::snapshot_paged_recurrent_prefix(Sequence& seq,
                                                       PrefixCacheManagerV2& prefix_cacher,
                                                       std::size_t block_size,
                                                       std::size_t prefix_len) {
  if (block_size == 0 || prefix_len == 0 || prefix_len % block_size != 0) return {};
  EitherCache& either = cache();
  if (!either.is_hybrid() || !seq.recurrent_state_idx) return {};
  std::vector<RecurrentStateSnapshot> snapshots;
  {
    auto hybrid = either.hybrid();
    snapshots = TRY(hybrid->snapshot_recurrent_state(*seq.recurrent_state_idx));
  }
  if (snapshots.empty()) return {};
  const std::vector<uint32_t>& toks = current_tokens(seq);
  std::vector<BlockHash> hashes =
      compute_block_hashes(toks, block_size, seq.multimodal.mm_features, {});
  const std::size_t n = prefix_len / block_size;
  if (hashes.size() < n) return {};
  hashes.resize(n);
  prefix_cacher.add_paged_recurrent_prefix(std::move(hashes), std::move(snapshots));
  return {};
}

// ---- the step ----

// One input chunk of a step: the processor's output, or its failure, and the
// sequences to snapshot after its forward pass (index, prefix length).
struct Pipeline::ChunkInputs {
  Result<InputProcessorOutput> output;
  std::vector<std::pair<std::size_t, std::size_t>> snapshot_points;
};

Result<StepTime> Pipeline::step(SeqRefs seqs, bool is_prompt, bool return_raw_logits,
                                PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                                const SharedRng& rng, StepCachePlan cache_plan) {
  if (auto* paged = std::get_if<PagedAttentionMeta>(&cache_plan.value))
    return step_paged(seqs, is_prompt, return_raw_logits, prefix_cacher, disable_eos_stop, rng,
                      std::move(*paged));
  const auto instructions = std::get<StepCachePlan::Instructions>(cache_plan.value);

  if (!is_prompt && !return_raw_logits)
    for (Sequence* s : seqs) s->staged_draft_tokens.clear();

  const std::shared_ptr<const GeneralMetadata> meta = get_metadata();
  ProcessInputsArgs args;
  args.tokenizer = tokenizer();
  args.input_seqs = seqs;
  args.is_prompt = is_prompt;
  args.is_xlora = meta->is_xlora;
  args.device = device();
  args.no_kv_cache = meta->no_kv_cache;
  args.return_raw_logits = return_raw_logits;
  args.sliding_window = meta->sliding_window;
  args.other_config = get_input_processor_config();
  args.mapper = device_mapper();
  std::vector<ChunkInputs> chunks;
  chunks.push_back({inputs_processor()->process_inputs(std::move(args)), {}});
  return run_chunks(seqs, is_prompt, return_raw_logits, prefix_cacher, disable_eos_stop, rng,
                    std::move(chunks), &instructions, 0);
}

Result<StepTime> Pipeline::step_paged(SeqRefs seqs, bool is_prompt, bool return_raw_logits,
                                      PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                                      const SharedRng& rng, PagedAttentionMeta settings) {
  const std::shared_ptr<const GeneralMetadata> meta = get_metadata();
  std::shared_ptr<InputsProcessor> processor = inputs_processor();

  // A hybrid model's recurrent layers read the batch's slots from the cache.
  EitherCache& either = cache();
  if (either.is_hybrid()) {
    auto hybrid = either.hybrid();
    const RecurrentStatePool* pool = nullptr;
    for (const HybridLayerCache& layer : hybrid->layers)
      if ((pool = layer.recurrent()) != nullptr) break;
    std::vector<uint32_t> slots;
    bool all = pool != nullptr;
    for (Sequence* s : seqs) {
      if (!s->recurrent_state_idx || *s->recurrent_state_idx > UINT32_MAX) {
        all = false;
        break;
      }
      slots.push_back(static_cast<uint32_t>(*s->recurrent_state_idx));
    }
    if (all) {
      const std::size_t n = slots.size();
      auto t = Tensor::from_vec(tessra_core::Vec<uint32_t>(slots.begin(), slots.end()),
                                tessra_core::Shape{n}, pool->device);
      if (t) hybrid->set_state_indices_with_host(std::move(*t), std::move(slots));
    }
  }

  auto run_processor = [&](SeqRefs members, PagedAttentionMeta* s) {
    ProcessInputsArgs args;
    args.tokenizer = tokenizer();
    args.input_seqs = members;
    args.is_prompt = is_prompt;
    args.is_xlora = meta->is_xlora;
    args.device = device();
    args.no_kv_cache = meta->no_kv_cache;
    args.return_raw_logits = return_raw_logits;
    args.sliding_window = meta->sliding_window;
    args.other_config = get_input_processor_config();
    args.paged_attn_metadata = s;
    args.mapper = device_mapper();
    return processor->process_inputs(std::move(args));
  };

  const bool chunked =
      is_prompt && !return_raw_logits && !meta->is_xlora && device().is_cuda();
  std::vector<std::vector<PromptChunkPlan>> plans;
  if (chunked) {
    if (auto r = processor->prepare_for_paged_prompt_planning(tokenizer(), seqs,
                                                               get_input_processor_config());
        !r)
      return tl::unexpected(Error::msg(r.error().message()));
    const std::size_t bs = settings.block_size;
    if (bs != 0) {
      // A cached prefix may not end inside a bidirectional media span: its
      // tokens must be computed together.
      for (Sequence* s : seqs) {
        for (const MultimodalSpan& sp : s->multimodal.mm_features) {
          const std::size_t off = s->cached_prefix_len;
          if (sp.policy == 1 && off > sp.token_start && off < sp.token_start + sp.token_len)
            s->cached_prefix_len = sp.token_start / bs * bs;
        }
      }
    }
    for (Sequence* s : seqs)
      plans.push_back(build_prompt_chunk_plan(current_tokens(*s).size(), s->cached_prefix_len,
                                              kPagedPromptChunkSize, s->multimodal.mm_features));
  }
  const bool waves = std::any_of(plans.begin(), plans.end(),
                                 [](const auto& p) { return p.size() > 1; });

  std::vector<ChunkInputs> chunks;
  if (!waves) {
    settings.set_noncausal_mm_context(seqs);
    chunks.push_back({run_processor(seqs, &settings), {}});
  } else {
    std::vector<std::vector<uint32_t>> saved_tokens;
    std::vector<bool> had_prefill;
    std::vector<std::size_t> saved_prefix, next(seqs.size(), 0);
    for (Sequence* s : seqs) {
      had_prefill.push_back(s->prefill_prompt_toks.has_value());
      saved_tokens.push_back(current_tokens(*s));
      saved_prefix.push_back(s->cached_prefix_len);
    }
    for (;;) {
      std::optional<bool> mode;
      std::vector<std::size_t> members;
      for (std::size_t i = 0; i < seqs.size(); ++i) {
        if (next[i] >= plans[i].size()) continue;
        const bool b = plans[i][next[i]].bidirectional;
        if (!mode) mode = b;
        if (b == *mode) members.push_back(i);
      }
      if (!mode) break;
      std::vector<Sequence*> wave;
      ChunkInputs chunk{tl::unexpected(Error::msg("")), {}};
      bool all_last = true;
      for (std::size_t i : members) {
        const PromptChunkPlan& c = plans[i][next[i]];
        Sequence* s = seqs[i];
        s->cached_prefix_len = c.start;
        s->prefill_prompt_toks =
            std::vector<uint32_t>(saved_tokens[i].begin(), saved_tokens[i].begin() + c.end);
        if (settings.block_size != 0 && c.end % settings.block_size == 0)
          chunk.snapshot_points.emplace_back(i, c.end);
        all_last = all_last && next[i] + 1 == plans[i].size();
        wave.push_back(s);
      }
      PagedAttentionMeta wave_settings = settings;
      wave_settings.bidirectional_attention = *mode;
      wave_settings.is_final_prompt_chunk = all_last;
      wave_settings.set_noncausal_mm_context(wave);
      chunk.output = run_processor(wave, &wave_settings);
      if (chunk.output)
        for (std::size_t& k : chunk.output->seq_indices) k = members.at(k);
      chunks.push_back(std::move(chunk));
      for (std::size_t i : members) ++next[i];
    }
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      if (had_prefill[i]) {
        seqs[i]->prefill_prompt_toks = std::move(saved_tokens[i]);
      } else {
        seqs[i]->prefill_prompt_toks.reset();
      }
      seqs[i]->cached_prefix_len = saved_prefix[i];
    }
  }
  return run_chunks(seqs, is_prompt, return_raw_logits, prefix_cacher, disable_eos_stop, rng,
                    std::move(chunks), nullptr, settings.block_size);
}

Result<StepTime> Pipeline::run_chunks(SeqRefs seqs, bool is_prompt, bool return_raw_logits,
                                      PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                                      const SharedRng& rng, std::vector<ChunkInputs> chunks,
                                      const StepCachePlan::Instructions* instructions,
                                      std::size_t block_size) {
  const std::size_t n = seqs.size();
  std::vector<std::optional<ForwardInputsResult>> results(n);
  std::vector<std::vector<std::optional<Tensor>>> raw(
      n, std::vector<std::optional<Tensor>>(chunks.size()));
  std::vector<std::optional<Tensor>> embeddings(n);
  StepTime exec_time{0};

  for (std::size_t c = 0; c < chunks.size(); ++c) {
    ChunkInputs& chunk = chunks[c];
    if (!chunk.output) return tl::unexpected(Error::msg(chunk.output.error().message()));
    if (c == 0 && instructions != nullptr) {
      switch (instructions->before.kind) {
        case CacheOp::Kind::CloneIn: clone_in_cache(seqs); break;
        case CacheOp::Kind::Reset:
          set_none_cache(seqs, instructions->before.reset_non_granular,
                         instructions->before.load_preallocated);
          break;
        case CacheOp::Kind::Keep: break;
        case CacheOp::Kind::CloneOut:
          return tl::unexpected(Error::msg("Unreachable PRE cache op."));
      }
    }
    const std::vector<std::size_t> seq_indices = chunk.output->seq_indices;
    const auto t0 = Clock::now();
    ForwardInputsResult out =
        TRY(forward_inputs(std::move(chunk.output->inputs), return_raw_logits));
    exec_time += Clock::now() - t0;

    for (const auto& [s, prefix_len] : chunk.snapshot_points)
      TRY(snapshot_paged_recurrent_prefix(*seqs[s], prefix_cacher, block_size, prefix_len));

    for (std::size_t k = 0; k < seq_indices.size(); ++k) {
      const std::size_t s = seq_indices[k];
      if (s >= n) return tl::unexpected(Error::msg("forward result row names no sequence"));
      if (const auto* r = out.get_if<ForwardInputsResult::RawLogits>()) {
        raw[s][c] = TRY(TRY(r->logits.get(k)).to_device(Device::cpu()));
      } else if (const auto* e = out.get_if<ForwardInputsResult::Embeddings>()) {
        embeddings[s] = TRY(TRY(e->embeddings.get(k)).to_device(Device::cpu()));
      } else {
        results[s] = TRY(out.index_bs(k));
      }
    }
  }
  if (instructions != nullptr) {
    switch (instructions->after.kind) {
      case CacheOp::Kind::CloneOut: clone_out_cache(seqs); break;
      case CacheOp::Kind::Reset:
        set_none_cache(seqs, instructions->after.reset_non_granular,
                       instructions->after.load_preallocated);
        break;
      case CacheOp::Kind::Keep: break;
      case CacheOp::Kind::CloneIn:
        return tl::unexpected(Error::msg("Unreachable POST cache op."));
    }
  }

  const auto t0 = Clock::now();
  if (n > 0 && !raw[0].empty() && raw[0][0]) {
    std::vector<std::vector<Tensor>> rows(n);
    for (std::size_t s = 0; s < n; ++s)
      for (auto& t : raw[s])
        if (t) rows[s].push_back(std::move(*t));
    TRY(send_raw_responses(seqs, std::move(rows)));
  } else if (n > 0 && embeddings[0]) {
    std::vector<std::vector<float>> rows;
    for (auto& e : embeddings) {
      if (!e) return tl::unexpected(Error::msg("missing embedding result"));
      Tensor f = TRY(TRY(e->to_dtype(tessra_core::DType::F32)).flatten_all());
      rows.push_back(TRY(f.to_vec1<float>()));
    }
    TRY(send_embedding_responses(seqs, std::move(rows)));
  } else {
    std::vector<ForwardInputsResult> collected;
    collected.reserve(n);
    for (auto& r : results) {
      if (!r) return tl::unexpected(Error::msg("missing forward result"));
      collected.push_back(n > 1 ? TRY(r->to_device(Device::cpu())) : std::move(*r));
    }
    if (collected.empty()) return exec_time;
    const std::size_t kind = collected.front().kind();
    for (const auto& r : collected)
      if (r.kind() != kind)
        return tl::unexpected(Error::msg("forward results of one step differ in kind"));

    if (collected.front().get_if<ForwardInputsResult::CausalGeneration>()) {
      std::vector<Tensor> logits;
      for (auto& r : collected) logits.push_back(r.get_if<ForwardInputsResult::CausalGeneration>()->logits);
      bool sampled = false;
      if (!is_prompt && !return_raw_logits)
        sampled = TRY(try_sample_speculative_causal_gen(seqs, logits, prefix_cacher,
                                                        disable_eos_stop, rng));
      if (!sampled)
        TRY(sample_causal_gen(seqs, std::move(logits), prefix_cacher, disable_eos_stop, rng));
    } else if (collected.front().get_if<ForwardInputsResult::Image>()) {
      std::vector<DecodedImage> images;
      for (auto& r : collected) {
        const auto& list = r.get_if<ForwardInputsResult::Image>()->images;
        if (list.empty()) return tl::unexpected(Error::msg("Must have at least 1 element."));
        images.push_back(list.front());
      }
      TRY(send_image_responses(seqs, std::move(images)));
    } else if (collected.front().get_if<ForwardInputsResult::Speech>()) {
      std::vector<std::shared_ptr<const std::vector<float>>> pcms;
      std::vector<std::size_t> rates, channels;
      for (auto& r : collected) {
        const auto* sp = r.get_if<ForwardInputsResult::Speech>();
        if (sp->pcms.size() != 1 || sp->rates.size() != 1 || sp->channels.size() != 1)
          return tl::unexpected(Error::msg("a speech result must hold exactly one output"));
        pcms.push_back(sp->pcms[0]);
        rates.push_back(sp->rates[0]);
        channels.push_back(sp->channels[0]);
      }
      TRY(send_speech_responses(seqs, std::move(pcms), std::move(rates), std::move(channels)));
    } else {
      std::vector<std::vector<uint32_t>> blocks;
      std::vector<std::chrono::nanoseconds> times;
      for (auto& r : collected) {
        const auto* b = r.get_if<ForwardInputsResult::BlockGeneration>();
        if (b->tokens.empty()) return tl::unexpected(Error::msg("Must have at least 1 element."));
        blocks.push_back(b->tokens.front());
        times.push_back(b->denoise_time);
      }
      TRY(sample_block_gen(seqs, std::move(blocks), std::move(times), disable_eos_stop));
    }
  }
  exec_time += Clock::now() - t0;
  return exec_time;
}

}  // namespace corrin_core::pipeline
