#include "pipeline/gguf/gguf_pipeline.h"

#include <utility>

#include "kv_cache/either_cache.h"
#include "kv_cache/full_cache.h"
#include "paged_attention/cache_engine.h"
#include "pipeline/gguf/step_adapters.h"
#include "pipeline/inputs_processor/text_models_inputs_processor.h"
#include "pipeline/response.h"
#include "pipeline/sampling.h"
#include "tessra_core/error.h"
#include "utils/tokenizer.h"

namespace corrin_core::pipeline {

class GGUFPipeline::Source final : public ProcessorSource {
 public:
  explicit Source(const GGUFPipeline& p) : p_(p) {}
  std::shared_ptr<const ChatTemplate> get_chat_template() const override {
    return p_.f_.chat_template;
  }
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override {
    return p_.f_.tokenizer;
  }

 private:
  const GGUFPipeline& p_;
};

GGUFPipeline::GGUFPipeline(Fields fields)
    : f_(std::move(fields)),
      engine_tokenizer_(std::make_shared<utils::LibraryTokenizer>(f_.tokenizer)),
      source_(std::make_unique<Source>(*this)) {}

GGUFPipeline::~GGUFPipeline() = default;

const ProcessorSource& GGUFPipeline::processor_source() const { return *source_; }

void GGUFPipeline::reset_non_granular_state() {
  if (!f_.non_granular) return;
  EitherCache& either = cache();
  // Only adapter models keep non-granular state, and they always hold the
  // full cache.
  if (either.is_normal()) throw tessra_core::Panic("Got normal cache, expected full cache.");
  if (either.is_hybrid()) throw tessra_core::Panic("Got hybrid cache, expected full cache.");
  *either.full().get_scalings_cache() = std::nullopt;
  *f_.non_granular->index->lock_spin() = 0;
}

std::shared_ptr<Processor> GGUFPipeline::get_processor() const {
  return std::make_shared<BasicProcessor>();
}

std::shared_ptr<InputsProcessor> GGUFPipeline::inputs_processor() const {
  return get_processor()->inputs_processor();
}

Result<void> GGUFPipeline::re_isq_model(IsqType) {
  return tl::unexpected(
      Error::msg("You are trying to in-situ requantize a GGML model. This will not do anything."));
}

CacheManagerTarget GGUFPipeline::manager_target() {
  CacheManagerTarget t;
  t.cache = &cache();
  t.num_hidden_layers = f_.metadata->num_hidden_layers;
  t.is_xlora = f_.metadata->is_xlora;
  t.no_kv_cache = f_.metadata->no_kv_cache;
  t.mapper = f_.device_mapper.get();
  return t;
}

void GGUFPipeline::clone_in_cache(SeqRefs seqs) {
  const CacheManagerTarget t = manager_target();
  if (t.cache->is_full())
    FullCacheManager().clone_in_cache(t, seqs);
  else
    NormalCacheManager().clone_in_cache(t, seqs);
}

void GGUFPipeline::clone_out_cache(SeqRefs seqs) {
  const CacheManagerTarget t = manager_target();
  if (t.cache->is_full())
    FullCacheManager().clone_out_cache(t, seqs);
  else
    NormalCacheManager().clone_out_cache(t, seqs);
}

void GGUFPipeline::set_none_cache(SeqRefs seqs, bool reset_non_granular,
                                  bool load_preallocated_cache) {
  const CacheManagerTarget t = manager_target();
  // The full cache is never preallocated.
  if (t.cache->is_full())
    FullCacheManager().set_none_cache(t, seqs, false);
  else
    NormalCacheManager().set_none_cache(t, seqs, load_preallocated_cache);
  if (reset_non_granular) reset_non_granular_state();
}

Result<ForwardInputsResult> GGUFPipeline::forward_inputs(BoxedInputs boxed, bool return_raw_logits) {
  ModelInputs in = TRY(boxed.take<ModelInputs>());

  std::optional<PagedForwardData> paged;
  const std::shared_ptr<CacheEngine>& engine = f_.metadata->cache_engine;
  if (engine && in.paged_attn_meta) {
    PagedForwardData d;
    {
      auto blocks = engine->get_kv_cache();
      d.kv_cache = *blocks;  // handles only; storage stays shared
    }
    d.metadata = in.paged_attn_meta;
    paged = std::move(d);
  } else if (engine) {
    return tl::unexpected(Error::msg(
        "Forward step expected a PagedAttention input metadata. This was not provided, please "
        "ensure that the scheduler config is correctly configured for PagedAttention."));
  } else if (in.paged_attn_meta) {
    return tl::unexpected(Error::msg(
        "Forward step got a PagedAttention input metadata but there is no cache engine. Please "
        "raise an issue."));
  }

  GGUFForwardArgs args;
  args.input_ids = &in.input_ids;
  args.seqlen_offsets = in.seqlen_offsets;
  if (f_.model.is_xlora()) {
    // The adapter models run a full pass too; without separate values it is
    // the same as the plain one.
    args.context_lens = in.context_lens;
    args.input_ids_full = in.input_ids_full ? &*in.input_ids_full : &in.input_ids;
    args.seqlen_offsets_full =
        in.seqlen_offsets_full ? std::span<const std::size_t>(*in.seqlen_offsets_full)
                               : std::span<const std::size_t>(in.seqlen_offsets);
    args.no_kv_cache = f_.kv_cache_off;
    args.non_granular = f_.non_granular ? &*f_.non_granular : nullptr;
    args.flash_params = &in.flash_meta;
    args.flash_params_full = in.flash_meta_full ? &*in.flash_meta_full : &in.flash_meta;
  } else {
    using V = Model::Variant;
    // Phi-3 and StarCoder2 attend over the whole cache and take no context
    // lengths.
    if (f_.model.variant != V::Phi3 && f_.model.variant != V::Starcoder2)
      args.context_lens = in.context_lens;
    args.paged = paged ? &*paged : nullptr;
  }
  Tensor logits = TRY(f_.model.weights->forward(args));
  if (return_raw_logits) return ForwardInputsResult(ForwardInputsResult::RawLogits{std::move(logits)});
  return ForwardInputsResult(ForwardInputsResult::CausalGeneration{std::move(logits)});
}

Result<void> GGUFPipeline::sample_causal_gen(SeqRefs seqs, std::vector<Tensor> logits,
                                             PrefixCacheManagerV2& prefix_cacher,
                                             bool disable_eos_stop, const SharedRng& rng) {
  PipelineSamplingView view(*this);
  PrefixCacherView cacher(prefix_cacher);
  return sample_and_add_toks(view, seqs, std::move(logits), cacher, disable_eos_stop, rng);
}

Result<void> GGUFPipeline::send_raw_responses(SeqRefs seqs, std::vector<std::vector<Tensor>> logits) {
  return pipeline::send_raw_responses(seqs, std::move(logits));
}

Result<void> GGUFPipeline::send_embedding_responses(SeqRefs seqs,
                                                    std::vector<std::vector<float>> embeddings) {
  return pipeline::send_embedding_responses(seqs, std::move(embeddings));
}

Result<void> GGUFPipeline::send_image_responses(SeqRefs seqs, std::vector<DecodedImage> images) {
  return pipeline::send_image_responses(seqs, std::move(images), {});
}

Result<void> GGUFPipeline::send_speech_responses(
    SeqRefs seqs, std::vector<std::shared_ptr<const std::vector<float>>> pcms,
    std::vector<std::size_t> rates, std::vector<std::size_t> channels) {
  return pipeline::send_speech_responses(seqs, pcms, rates, channels);
}

}  // namespace corrin_core::pipeline
