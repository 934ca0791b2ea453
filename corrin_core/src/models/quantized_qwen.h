// The Qwen2 text model built from a GGUF file, the application's default
// model: its dimensions read from the "qwen2." (or "qwen3.") metadata, its
// projections kept in the file's block quantization, and one forward pass per
// engine step over its own key-value cache.
//
// The GGUF pipeline builds it with `try_from` (or `from_gguf`), then reads
// `cache` and `device` and calls `forward` from one engine thread at a time.
// Apart from the cache, a built model never changes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attention/sdpa_params.h"
#include "kv_cache/either_cache.h"
#include "models/gguf_model_frame.h"
#include "paged_attention/layers.h"
#include "tessra_nn/embedding.h"
#include "utils/gguf_metadata.h"
#include "utils/model_config.h"

namespace corrin_core::models::quantized_qwen {

// The architectures this module builds.
inline constexpr std::string_view kAcceptedArchs[] = {"qwen2", "qwen3"};

// The "general.architecture" text when it is one of `accepted` (exact match);
// otherwise "Expected `Option<gguf_file::Value>` to contain a value" (absent),
// "value is not a `String`" (another value kind) or
// "Expected `[\"qwen2\", \"qwen3\"]` architecture, got `{found}`.".
[[nodiscard]] Result<std::string> verify_qwen_arch(const gguf::Metadata& metadata,
                                                   std::span<const std::string_view> accepted);

// The model's dimensions under the architecture's key prefix.
struct PropsGGUF {
  std::size_t head_count = 0;
  std::size_t head_count_kv = 0;
  std::size_t block_count = 0;
  std::size_t embedding_length = 0;
  std::size_t context_length = 0;
  std::size_t key_length = 0;
  std::size_t value_length = 0;
  float rms_norm_eps = 0.0f;
  float rope_freq_base = 0.0f;

  // Required: embedding_length, attention.head_count, attention.head_count_kv,
  // block_count (u32 each) and attention.layer_norm_rms_epsilon (f32).
  // Defaulted on any failure: context_length (any unsigned integer or bool;
  // 4096), rope.freq_base (f32; 10000), attention.key_length and
  // attention.value_length (u32; embedding_length / head_count). Zero head
  // counts are refused.
  [[nodiscard]] static Result<PropsGGUF> try_from(const utils::ContentMetadata& metadata);
};

struct Mlp {
  QuantMethodPtr gate, down, up;
};

struct LayerWeights {
  QuantMethodPtr attn_q, attn_k, attn_v, attn_output;
  QRmsNorm attn_norm;
  QRmsNorm ffn_norm;
  std::optional<QRmsNorm> q_norm, k_norm;
  Mlp mlp;
  std::size_t n_head = 0;
  std::size_t n_kv_head = 0;
  std::size_t head_dim = 0;
  std::shared_ptr<const RotaryEmbedding> rotary;
  std::optional<PagedAttention> paged_attn;
  attention::SdpaParams sdpa_params;
  DType dtype = DType::F32;
};

class ModelWeights {
 public:
  // The build of every GGUF text model; see the file comment for what is read.
  // The content is released when construction ends.
  [[nodiscard]] static Result<ModelWeights> from_gguf(gguf::Content content, const Device& device,
                                                      std::unique_ptr<DeviceMapper> mapper,
                                                      utils::AttentionImplementation attention,
                                                      DType dtype);
  // The loader's hand-over; only the plain GGUF parameters are accepted.
  [[nodiscard]] static Result<ModelWeights> try_from(utils::ModelParams<utils::ParamsGGUF> params);

  // One engine step: input_ids (batch, seq) of token ids, per sequence the
  // number of positions already cached, the (start, length) of the positions
  // whose logits are returned, and the paged caches only when the model runs
  // paged attention. Appends the step's keys and values to every layer's
  // cache (a failure leaves earlier layers appended). Holds the cache lock
  // for the whole pass.
  [[nodiscard]] Result<Tensor> forward(const Tensor& input_ids,
                                       std::span<const std::size_t> seqlen_offsets,
                                       ContextLens context_lens,
                                       std::optional<PagedForward> paged = std::nullopt) const;

  // Read by the pipeline between steps.
  EitherCache cache;
  Device device;

  std::size_t max_seq_len() const { return max_seq_len_; }
  std::size_t num_layers() const { return layers_.size(); }
  const std::vector<LayerWeights>& layers() const { return layers_; }
  const DeviceMapper* device_mapper() const { return device_mapper_.get(); }
  const QuantMethodPtr& output() const { return output_; }
  DType dtype() const { return dtype_; }

 private:
  ModelWeights(EitherCache c, Device d) : cache(std::move(c)), device(d) {}
  [[nodiscard]] Result<Tensor> attention_block(const LayerWeights& layer, std::size_t index,
                                               const Tensor& hn, const AttentionMask& mask,
                                               const Tensor& positions, KvCache& layer_cache,
                                               const std::optional<PagedForward>& paged) const;

  std::unique_ptr<tessra_nn::Embedding> embedding_;
  std::vector<LayerWeights> layers_;
  std::unique_ptr<QRmsNorm> final_norm_;
  QuantMethodPtr output_;
  std::unique_ptr<DeviceMapper> device_mapper_;
  std::size_t max_seq_len_ = 0;
  DType dtype_ = DType::F32;
};

}  // namespace corrin_core::models::quantized_qwen
