// The loaded-model object of GGUF models: the model of the file's
// architecture with its tokenizer, chat template, shared metadata and device
// mapper, answering every operation of the pipeline interface. Steps run the
// common step body; this type supplies the forward pass, the cache moves and
// the hand-over to sampling and responses.
//
// The engine holds the pipeline behind its lock for a whole step, so the
// operations here never run at the same time as each other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "attention/flash_params.h"
#include "device_map/mappers.h"
#include "kv_cache/cache_manager.h"
#include "kv_cache/locked.h"
#include "pipeline/chat_template/processing.h"
#include "pipeline/pipeline.h"

namespace tokenizers {
class Tokenizer;
}

namespace corrin_core {
struct PagedAttentionInputMetadata;
}

namespace corrin_core::pipeline {

// The paged-attention data of one forward pass: the cache engine's per-layer
// (key blocks, value blocks), sharing storage with the engine, and the
// inputs' block tables.
struct PagedForwardData {
  std::vector<std::pair<Tensor, Tensor>> kv_cache;
  std::shared_ptr<const PagedAttentionInputMetadata> metadata;
};

// X-LoRA's non-granular scaling state: a counter the forward passes advance
// and the target index of the adapter configuration.
struct NonGranularScaling {
  SharedLocked<std::size_t> index;
  std::size_t tgt_non_granular_index = 0;
};

// Everything a GGUF text model's forward pass may be given; which fields a
// model receives depends on its variant (plain models never see the full-pass
// fields, adapter models never see paged data).
struct GGUFForwardArgs {
  const Tensor* input_ids = nullptr;
  std::span<const std::size_t> seqlen_offsets;
  std::span<const std::pair<std::size_t, std::size_t>> context_lens;
  const PagedForwardData* paged = nullptr;
  // Adapter variants only.
  const Tensor* input_ids_full = nullptr;
  std::span<const std::size_t> seqlen_offsets_full;
  bool no_kv_cache = false;
  const NonGranularScaling* non_granular = nullptr;
  const attention::FlashParams* flash_params = nullptr;
  const attention::FlashParams* flash_params_full = nullptr;
};

// The forward pass of one GGUF text model: the model owns its device and its
// cache.
class GGUFTextModel {
 public:
  virtual ~GGUFTextModel() = default;
  virtual Device device() const = 0;
  virtual EitherCache& cache() = 0;
  virtual std::size_t max_seq_len() const = 0;
  // The logits, one row per input row.
  [[nodiscard]] virtual Result<Tensor> forward(const GGUFForwardArgs& args) = 0;
};

class GGUFPipeline final : public Pipeline {
 public:
  struct Model {
    enum class Variant : uint8_t {
      Llama = 0,
      Phi2 = 1,
      XLoraLlama = 2,
      XLoraPhi3 = 3,
      Phi3 = 4,
      Starcoder2 = 5,
      Qwen = 6,
      Qwen3 = 7,
      Qwen3Moe = 8,
    };
    Variant variant = Variant::Qwen;
    std::unique_ptr<GGUFTextModel> weights;  // never null

    bool is_xlora() const {
      return variant == Variant::XLoraLlama || variant == Variant::XLoraPhi3;
    }
  };

  struct Fields {
    std::optional<ModelGenerationDefaults> generation_defaults;
    Model model;
    std::string model_id;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
    std::shared_ptr<const ChatTemplate> chat_template;
    std::shared_ptr<const GeneralMetadata> metadata;
    std::unique_ptr<DeviceMapper> device_mapper;
    std::optional<NonGranularScaling> non_granular;
    bool kv_cache_off = false;
  };

  explicit GGUFPipeline(Fields fields);
  ~GGUFPipeline() override;

  const Model& model() const { return f_.model; }
  const std::optional<NonGranularScaling>& non_granular() const { return f_.non_granular; }
  bool kv_cache_off() const { return f_.kv_cache_off; }
  const std::shared_ptr<const tokenizers::Tokenizer>& library_tokenizer() const {
    return f_.tokenizer;
  }
  // The pipeline as the chat-template processor reads it.
  const ProcessorSource& processor_source() const;

  // ---- metadata ----
  Device device() const override { return f_.model.weights->device(); }
  std::shared_ptr<Tokenizer> tokenizer() const override { return engine_tokenizer_; }
  std::string name() const override { return f_.model_id; }
  void reset_non_granular_state() override;
  std::shared_ptr<const GeneralMetadata> get_metadata() const override { return f_.metadata; }
  std::optional<ModelGenerationDefaults> generation_defaults() const override {
    return f_.generation_defaults;
  }
  const DeviceMapper* device_mapper() const override { return f_.device_mapper.get(); }

  // ---- pre-processing ----
  std::shared_ptr<Processor> get_processor() const override;
  std::shared_ptr<InputsProcessor> inputs_processor() const override;
  std::shared_ptr<const ChatTemplate> get_chat_template() const override {
    return f_.chat_template;
  }

  // ---- in-situ quantization ----
  Result<void> re_isq_model(IsqType target) override;

  // ---- caches ----
  void clone_in_cache(SeqRefs seqs) override;
  void clone_out_cache(SeqRefs seqs) override;
  void set_none_cache(SeqRefs seqs, bool reset_non_granular, bool load_preallocated_cache) override;
  EitherCache& cache() override { return f_.model.weights->cache(); }

  // ---- the pipeline's own operations ----
  Result<ForwardInputsResult> forward_inputs(BoxedInputs inputs, bool return_raw_logits) override;
  Result<void> sample_causal_gen(SeqRefs seqs, std::vector<Tensor> logits,
                                 PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                                 const SharedRng& rng) override;
  ModelCategory category() const override { return ModelCategory{ModelCategory::Text{}}; }

 protected:
  Result<void> send_raw_responses(SeqRefs seqs, std::vector<std::vector<Tensor>> logits) override;
  Result<void> send_embedding_responses(SeqRefs seqs,
                                        std::vector<std::vector<float>> embeddings) override;
  Result<void> send_image_responses(SeqRefs seqs, std::vector<DecodedImage> images) override;
  Result<void> send_speech_responses(SeqRefs seqs,
                                     std::vector<std::shared_ptr<const std::vector<float>>> pcms,
                                     std::vector<std::size_t> rates,
                                     std::vector<std::size_t> channels) override;

 private:
  class Source;
  CacheManagerTarget manager_target();
  Fields f_;
  std::shared_ptr<Tokenizer> engine_tokenizer_;
  std::unique_ptr<Source> source_;
};

}  // namespace corrin_core::pipeline
