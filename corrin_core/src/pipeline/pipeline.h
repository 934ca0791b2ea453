// The one interface through which the engine drives every loaded model, its
// shared metadata record, and the step that runs one scheduled batch through
// any pipeline.
//
// The engine holds each pipeline behind a lock and calls it from its own
// thread only, one operation at a time; a step holds that lock from start to
// end. "Awaiting" (sampling, responses) is a blocking call here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corrin_core/request.h"
#include "corrin_core/rng.h"
#include "corrin_core/sampler.h"
#include "topology/isq_names.h"
#include "paged_attention/layers.h"
#include "pipeline/inputs_processor.h"
#include "pipeline/loaders.h"
#include "tessra_core/dtype.h"

namespace corrin_core {
class EitherCache;
class PrefixCacheManagerV2;
class ModelConfigLike;
class CacheEngine;
struct CacheConfig;
struct SpeculativeConfig;
struct GrammarParserFactory;
}  // namespace corrin_core

namespace corrin_core::pipeline {

struct ChatTemplate;
class Processor;

// The per-model prompt records that the loaders and the AnyMoE trainer own.
struct CalibrationReport;
struct AnyMoeConfig;
struct AnyMoeExpertSources;
struct AnyMoeTrainingInputs;
struct AnyMoeTrainingResult;

// The input and output modalities of a model.
enum class SupportedModality : uint8_t { Text = 0, Audio = 1, Vision = 2, Video = 3, Embedding = 4 };
struct Modalities {
  std::vector<SupportedModality> input;
  std::vector<SupportedModality> output;
};

// What kind of requests a pipeline serves.
struct ModelCategory {
  struct Text {};
  struct Multimodal {
    std::shared_ptr<const MultimodalPromptPrefixer> prefixer;
  };
  struct Diffusion {};
  struct Speech {};
  struct Embedding {};
  std::variant<Text, Multimodal, Diffusion, Speech, Embedding> value;
};

// One per pipeline, made by its loader and shared read-only.
struct GeneralMetadata {
  std::optional<std::size_t> sliding_window;
  std::vector<uint32_t> eos_tokens;
  Modalities modalities;
  std::shared_ptr<const CacheConfig> cache_config;  // null: no paged attention
  ModelKind kind;
  std::size_t max_seq_len = 0;
  std::shared_ptr<const GrammarParserFactory> grammar_factory;
  std::size_t num_hidden_layers = 0;
  std::shared_ptr<CacheEngine> cache_engine;  // present exactly with cache_config
  std::shared_ptr<const ModelConfigLike> model_metadata;
  bool no_kv_cache = false;
  bool no_prefix_cache = false;
  bool is_xlora = false;
  tessra_core::DType activation_dtype = tessra_core::DType::F32;
};

// A cache move the default scheduler's step asks for before or after the
// forward pass. CloneOut is never a valid "before", CloneIn never an "after".
struct CacheOp {
  enum class Kind : uint8_t { CloneIn, CloneOut, Reset, Keep };
  Kind kind = Kind::Keep;
  bool load_preallocated = false;   // Reset only
  bool reset_non_granular = false;  // Reset only

  static CacheOp clone_in() { return {Kind::CloneIn}; }
  static CacheOp clone_out() { return {Kind::CloneOut}; }
  static CacheOp keep() { return {Kind::Keep}; }
  static CacheOp reset(bool load_preallocated, bool reset_non_granular) {
    return {Kind::Reset, load_preallocated, reset_non_granular};
  }
};

// How a step treats the caches: the default scheduler's instructions, or the
// paged scheduler's settings (the paged cache then holds keys and values).
struct StepCachePlan {
  struct Instructions {
    CacheOp before;
    CacheOp after;
  };
  std::variant<Instructions, PagedAttentionMeta> value;
};

using StepTime = std::chrono::nanoseconds;

class Pipeline {
 public:
  virtual ~Pipeline() = default;

  // ---- metadata ----
  virtual Device device() const = 0;
  virtual std::shared_ptr<Tokenizer> tokenizer() const = 0;
  virtual std::string name() const = 0;
  // Forgets model state that is not kept per sequence (X-LoRA scalings of a
  // non-granular model, a multimodal model's own state); nothing by default.
  virtual void reset_non_granular_state() {}
  virtual void cleanup_cuda_graphs() {}
  virtual std::shared_ptr<const GeneralMetadata> get_metadata() const = 0;
  virtual std::optional<ModelGenerationDefaults> generation_defaults() const { return std::nullopt; }
  virtual const DeviceMapper* device_mapper() const { return nullptr; }

  // ---- pre-processing ----
  virtual std::shared_ptr<Processor> get_processor() const = 0;
  // The inputs processor of get_processor(), which the step runs.
  virtual std::shared_ptr<InputsProcessor> inputs_processor() const = 0;
  virtual std::shared_ptr<const ChatTemplate> get_chat_template() const = 0;
  virtual InputProcessorConfig get_input_processor_config() const { return nullptr; }

  // ---- in-situ quantization ----
  [[nodiscard]] virtual Result<void> re_isq_model(IsqType target) = 0;
  [[nodiscard]] virtual Result<void> begin_calibration();
  [[nodiscard]] virtual Result<CalibrationStatus> calibration_status() const;
  [[nodiscard]] virtual Result<std::shared_ptr<CalibrationReport>> apply_calibration(
      const CalibrationRequest& request);

  // ---- caches: move the step's sequences' caches into and out of the model ----
  virtual void clone_in_cache(SeqRefs seqs) = 0;
  virtual void clone_out_cache(SeqRefs seqs) = 0;
  virtual void set_none_cache(SeqRefs seqs, bool reset_non_granular,
                              bool load_preallocated_cache) = 0;
  virtual EitherCache& cache() = 0;

  // ---- AnyMoE (only pipelines whose amoe_supported() is true) ----
  virtual std::vector<Tensor> amoe_layer_vars() const;
  [[nodiscard]] virtual Result<void> amoe_finish_training(std::optional<std::string> gate_model_id);
  virtual std::size_t amoe_base_model_trainable_params() const;
  virtual bool amoe_supported() const { return false; }
  virtual std::vector<Tensor> amoe_take_cached_gating_outputs();
  [[nodiscard]] virtual Result<void> amoe_create_layers(const AnyMoeConfig& config,
                                                        const AnyMoeExpertSources& experts);
  [[nodiscard]] virtual Result<std::shared_ptr<AnyMoeTrainingResult>> amoe_pre_train(
      const AnyMoeTrainingInputs& inputs);

  // ---- the pipeline's own operations ----
  // Runs the model on one chunk's inputs (made by inputs_processor()).
  [[nodiscard]] virtual Result<ForwardInputsResult> forward_inputs(BoxedInputs inputs,
                                                                   bool return_raw_logits) = 0;
  [[nodiscard]] virtual Result<void> attach_speculative(const SpeculativeConfig& config);
  [[nodiscard]] virtual Result<void> sample_block_gen(SeqRefs seqs,
                                                      std::vector<std::vector<uint32_t>> blocks,
                                                      std::vector<std::chrono::nanoseconds> times,
                                                      bool disable_eos_stop);
  // True when speculative decoding sampled the step; false: sample normally.
  [[nodiscard]] virtual Result<bool> try_sample_speculative_causal_gen(
      SeqRefs seqs, const std::vector<Tensor>& logits, PrefixCacheManagerV2& prefix_cacher,
      bool disable_eos_stop, const SharedRng& rng);
  // At a block boundary, stores a hybrid model's recurrent state of the
  // sequence under the block hashes of its prefix; nothing otherwise.
  [[nodiscard]] virtual Result<void> snapshot_paged_recurrent_prefix(
      Sequence& seq, PrefixCacheManagerV2& prefix_cacher, std::size_t block_size,
      std::size_t prefix_len);

  // Runs one scheduled batch: inputs, cache moves, forward passes, the
  // per-sequence split and sampling or responses. The same body for every
  // pipeline. Returns the time spent forwarding and answering.
  [[nodiscard]] Result<StepTime> step(SeqRefs seqs, bool is_prompt, bool return_raw_logits,
                                      PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                                      const SharedRng& rng, StepCachePlan cache_plan);

  // Samples one token per sequence (logits[i] belongs to seqs[i]) and sends
  // the responses.
  [[nodiscard]] virtual Result<void> sample_causal_gen(SeqRefs seqs, std::vector<Tensor> logits,
                                                       PrefixCacheManagerV2& prefix_cacher,
                                                       bool disable_eos_stop,
                                                       const SharedRng& rng) = 0;
  virtual ModelCategory category() const = 0;
  using EncoderCacheCounters =
      std::pair<std::shared_ptr<std::atomic<std::size_t>>, std::shared_ptr<std::atomic<std::size_t>>>;
  virtual std::optional<EncoderCacheCounters> encoder_cache_counters() const { return std::nullopt; }

 protected:
  // The answers of steps that are not sampled; the responses module of the
  // engine supplies them for the pipelines that produce such results. Each
  // gets the step's sequences and one entry per sequence.
  [[nodiscard]] virtual Result<void> send_raw_responses(SeqRefs seqs,
                                                        std::vector<std::vector<Tensor>> logits);
  [[nodiscard]] virtual Result<void> send_embedding_responses(
      SeqRefs seqs, std::vector<std::vector<float>> embeddings);
  [[nodiscard]] virtual Result<void> send_image_responses(SeqRefs seqs,
                                                          std::vector<DecodedImage> images);
  [[nodiscard]] virtual Result<void> send_speech_responses(
      SeqRefs seqs, std::vector<std::shared_ptr<const std::vector<float>>> pcms,
      std::vector<std::size_t> rates, std::vector<std::size_t> channels);

 private:
  Result<StepTime> step_paged(SeqRefs seqs, bool is_prompt, bool return_raw_logits,
                              PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                              const SharedRng& rng, PagedAttentionMeta settings);
  struct ChunkInputs;
  Result<StepTime> run_chunks(SeqRefs seqs, bool is_prompt, bool return_raw_logits,
                              PrefixCacheManagerV2& prefix_cacher, bool disable_eos_stop,
                              const SharedRng& rng, std::vector<ChunkInputs> chunks,
                              const StepCachePlan::Instructions* instructions,
                              std::size_t block_size);
};

}  // namespace corrin_core::pipeline
