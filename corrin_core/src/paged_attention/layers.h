// The paged attention layer and the records that carry paged attention
// through one engine step: the step's settings (PagedAttentionMeta) and what a
// prompt or completion chunk gives the attention layers
// (PagedAttentionInputMetadata).
//
// This system has no graphics back end, so the layer itself only reports that
// it needs one; the metadata is built and carried all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "attention/sdpa_params.h"
#include "flashinfer/metadata.h"
#include "paged_attention/config.h"
#include "paged_attention/mm_prefix.h"
#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

class Sequence;
struct LockedKVCacheManager;

// "Paged attention requires the CUDA or Metal feature flags."
tessra_core::Error paged_attention_unavailable();

// The attention layer of paged models. Every entry fails with
// paged_attention_unavailable(): construction, so a model asked to use paged
// attention fails to load, and the two forward passes.
struct PagedAttentionInputMetadata;

class PagedAttention {
 public:
  [[nodiscard]] static tessra_core::Result<PagedAttention> create(
      const LayerAttentionShape& shape, tessra_core::Device device,
      std::optional<std::vector<float>> alibi_slopes);

  [[nodiscard]] tessra_core::Result<tessra_core::Tensor> forward(
      const tessra_core::Tensor& q, const tessra_core::Tensor& k, const tessra_core::Tensor& v,
      const std::optional<tessra_core::Tensor>& mask,
      const std::optional<tessra_core::Tensor>& key_cache,
      const std::optional<tessra_core::Tensor>& value_cache,
      const PagedAttentionInputMetadata& metadata, const attention::SdpaParams& params) const;
  // For layers that read another layer's cache.
  [[nodiscard]] tessra_core::Result<tessra_core::Tensor> forward_donor_cache(
      const tessra_core::Tensor& q, const std::optional<tessra_core::Tensor>& mask,
      const std::optional<tessra_core::Tensor>& key_cache,
      const std::optional<tessra_core::Tensor>& value_cache,
      const PagedAttentionInputMetadata& metadata, const attention::SdpaParams& params) const;

 private:
  PagedAttention() = default;
};

// The step's paged-attention settings; one step, one thread at a time. Only
// the manager is shared (lock it as kv_cache_manager.h says).
struct PagedAttentionMeta {
  std::optional<std::size_t> sliding_window;
  std::shared_ptr<LockedKVCacheManager> kv_cache_manager;
  NoncausalRangeMap noncausal_ranges;  // refilled every step
  std::size_t block_size = 0;
  // (num_gpu_blocks - 1, at least 1) x block_size: the null block excluded.
  std::size_t max_context_tokens = 0;
  std::size_t num_attn_heads = 1;
  std::size_t num_kv_heads = 1;
  std::size_t k_head_dim = 1;
  AttentionKernelKind attention_kernel = AttentionKernelKind::Paged;
  bool any_layer_head_major = false;
  bool bidirectional_attention = false;
  bool has_noncausal_ranges = false;
  bool is_final_prompt_chunk = true;

  // Refills noncausal_ranges from the sequences' bidirectional spans (spans
  // longer than the sliding window stay causal); returns has_noncausal_ranges.
  bool set_noncausal_mm_context(std::span<Sequence* const> seqs);
};

using PerDeviceTensors = flashinfer::PerDevice;

// What one prompt or completion chunk gives the attention layers; immutable
// once built, its tensors shared handles.
struct PagedAttentionInputMetadata {
  std::optional<std::size_t> block_size;
  std::optional<std::size_t> max_context_len;
  std::optional<std::size_t> max_full_context_len;
  std::optional<flashinfer::FlashInferMetadata> flashinfer;
  std::optional<std::vector<std::size_t>> kv_lens;
  std::optional<std::vector<std::size_t>> context_ends;
  std::optional<std::vector<std::size_t>> cached_prefix_lens;
  std::optional<std::vector<std::size_t>> query_lens;
  PerDeviceTensors slot_mappings;  // I64 slot per query token, padding -1
  std::optional<PerDeviceTensors> block_tables;
  std::optional<PerDeviceTensors> context_lens;
  std::optional<PerDeviceTensors> full_block_tables;
  std::optional<PerDeviceTensors> full_context_lens;
  std::optional<PerDeviceTensors> mm_prefix_ranges;
  std::size_t num_attn_heads = 1;
  std::size_t num_kv_heads = 1;
  std::size_t k_head_dim = 1;
  std::optional<PerDeviceTensors> query_positions;
  std::optional<PerDeviceTensors> cu_query_lens;
  std::optional<PerDeviceTensors> cu_key_lens;
  bool is_first_prompt_chunk = false;
  bool is_final_prompt_chunk = false;
  bool bidirectional_attention = false;
  bool has_mm_prefix_ranges = false;

  // A placeholder for a layer stepped without paged metadata.
  [[nodiscard]] static tessra_core::Result<PagedAttentionInputMetadata> dummy(
      tessra_core::Device device);

  // This prompt chunk's metadata rebuilt for only the last queries of each
  // sequence: `cached[i]` positions before `queries[i]` query tokens.
  [[nodiscard]] tessra_core::Result<PagedAttentionInputMetadata> for_reduced_prefill_queries(
      std::span<const tessra_core::Device> devices, std::span<const std::size_t> cached,
      std::span<const std::size_t> queries) const;
};

// The block-table width a completion chunk pads to while CUDA graphs are on
// (CORRIN_CUDA_GRAPHS): at least ceil(cap / block_size) with a token cap,
// else a multiple of ceil(2048 / block_size).
std::size_t cuda_graph_block_table_len_with_cap(std::size_t width, std::size_t block_size,
                                                std::optional<std::size_t> token_cap);
// The same with the switch given.
std::size_t cuda_graph_block_table_len_with_cap(std::size_t width, std::size_t block_size,
                                                std::optional<std::size_t> token_cap,
                                                bool graphs_enabled);

}  // namespace corrin_core
