// The inputs of text models: prompt chunks (prefill) and completion chunks
// (decode) built from the scheduled sequences' token lists, and the text
// inputs processor that picks between them on every engine step.
//
// The builders exist for u32 token tensors (text models, most multimodal
// families) and i64 token tensors (the Phi-3 vision and LLaVA processors);
// sequences always hold 32-bit tokens. They are pure apart from the paged
// cache manager's lock, which only the paged builders take, and run on the
// engine thread inside a pipeline step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "attention/flash_params.h"
#include "pipeline/inputs_processor.h"

namespace corrin_core {
struct PagedAttentionInputMetadata;
}  // namespace corrin_core

namespace corrin_core::pipeline {

// The flash-attention parameters of a chunk. The text builders never fill the
// cumulative lengths: only `causal` varies.
using FlashParams = attention::FlashParams;
// Both maps empty, both maxima 0, no sliding-window lengths.
FlashParams flash_params_empty(bool causal);

// (n, extra offset): keep the last n positions of every row and shift every
// row's offset by the extra offset.
using LastNContextLen = std::optional<std::pair<std::size_t, std::size_t>>;
// One read-only token list per sequence, in scheduling order.
using TokenSlices = std::vector<std::span<const uint32_t>>;

// One chunk (prompt or completion) of one step.
struct InputMetadata {
  // (rows, longest row), right-padded with 0, on the builder's device.
  Tensor input_ids;
  // Per row: absolute position of its first token.
  std::vector<std::size_t> seqlen_offsets;
  // Per row: (start, length) of the padded-row positions whose logits are kept.
  std::vector<std::pair<std::size_t, std::size_t>> context_lens;
  // Per row: the sequence's whole slice length plus the chunk offset.
  std::vector<std::size_t> position_ids;
  // Present only when the builder was given paged-attention settings.
  std::shared_ptr<const PagedAttentionInputMetadata> paged_attn_meta;
  FlashParams flash_meta;
};

struct ChunkOutput {
  InputMetadata inputs;
  std::vector<std::size_t> seq_indices;  // 0 .. n-1
};

// The current token list of every sequence: its prefill tokens when set,
// otherwise all its tokens. The spans borrow the sequences.
TokenSlices current_token_slices(SeqRefs seqs);

// Each list padded to max_len (u32 with 0, i64 with -1), all concatenated into
// one rank-1 CPU tensor. A list longer than max_len is refused.
template <class T>
[[nodiscard]] Result<Tensor> _make_tensor_with_pad(std::vector<std::vector<T>> x, std::size_t max_len);

// The prompt chunk of token slices whose first `chunk_offset` prompt tokens
// were processed before. `cached_prefix_lens` (one entry per slice) skips each
// slice's leading tokens that a paged cache already holds.
template <class T>
[[nodiscard]] Result<InputMetadata> make_prompt_chunk(
    std::size_t chunk_offset, const TokenSlices& toks, std::span<const std::size_t> seq_ids,
    Device device, const LastNContextLen& last_n_context_len, bool return_raw_logits,
    PagedAttentionMeta* paged_attn_metadata, const DeviceMapper* mapper,
    const std::optional<std::vector<std::size_t>>& cached_prefix_lens,
    std::optional<std::size_t> sliding_window);

// The prompt chunk of the scheduled sequences (at least one).
template <class T>
[[nodiscard]] Result<ChunkOutput> get_prompt_input(const TokenSlices& toks, SeqRefs seqs,
                                                   Device device,
                                                   const LastNContextLen& last_n_context_len,
                                                   bool return_raw_logits,
                                                   PagedAttentionMeta* paged_attn_metadata,
                                                   const DeviceMapper* mapper,
                                                   std::optional<std::size_t> sliding_window);

// One decode row per sequence: its last `trailing_count` tokens, followed by
// its staged draft tokens when every sequence has as many as the first (and
// the first has some).
template <class T>
[[nodiscard]] Result<InputMetadata> make_completion_chunk(const TokenSlices& toks, SeqRefs seqs,
                                                          Device device,
                                                          PagedAttentionMeta* paged_attn_metadata,
                                                          const DeviceMapper* mapper,
                                                          std::size_t trailing_count);

// As make_completion_chunk with the CUDA-graph width rule switched on or off
// (make_completion_chunk reads CORRIN_CUDA_GRAPHS).
template <class T>
[[nodiscard]] Result<InputMetadata> make_completion_chunk_with_graphs(
    const TokenSlices& toks, SeqRefs seqs, Device device, PagedAttentionMeta* paged_attn_metadata,
    const DeviceMapper* mapper, std::size_t trailing_count, bool graphs_enabled);

// The decode chunk of a completion step; a prompt chunk over every token when
// the pipeline runs without a KV cache.
template <class T>
[[nodiscard]] Result<ChunkOutput> get_completion_input(const TokenSlices& toks, SeqRefs seqs,
                                                       Device device, bool no_kv_cache,
                                                       const LastNContextLen& last_n_context_len,
                                                       bool return_raw_logits,
                                                       PagedAttentionMeta* paged_attn_metadata,
                                                       const DeviceMapper* mapper);

// As get_completion_input, feeding the last `window` tokens of every sequence.
[[nodiscard]] Result<ChunkOutput> get_completion_input_windowed(
    const TokenSlices& toks, SeqRefs seqs, Device device, bool no_kv_cache,
    const LastNContextLen& last_n_context_len, bool return_raw_logits,
    PagedAttentionMeta* paged_attn_metadata, const DeviceMapper* mapper,
    std::optional<std::size_t> sliding_window, std::size_t window);

// The inputs of one text-model step. The three *_full fields (X-LoRA's
// whole-sequence pass) are all present or all absent.
struct ModelInputs {
  Tensor input_ids;
  std::optional<Tensor> input_ids_full;
  std::vector<std::size_t> seqlen_offsets;
  std::optional<std::vector<std::size_t>> seqlen_offsets_full;
  std::vector<std::pair<std::size_t, std::size_t>> context_lens;
  std::vector<std::size_t> position_ids;
  std::shared_ptr<const PagedAttentionInputMetadata> paged_attn_meta;
  FlashParams flash_meta;
  std::optional<FlashParams> flash_meta_full;
  // Built by the completion path.
  bool is_decode = false;
};

// The inputs processor of text models (GGUF, GGML, safetensors text). Holds
// no state; any instance behaves the same.
class TextInputsProcessor final : public InputsProcessor {
 public:
  Result<void> prepare_for_paged_prompt_planning(std::shared_ptr<Tokenizer> tokenizer, SeqRefs seqs,
                                                 InputProcessorConfig other_config) override;
  // Boxes a ModelInputs (u32 tokens).
  Result<InputProcessorOutput> process_inputs(ProcessInputsArgs args) override;
  InputsProcessorType get_type() const override { return InputsProcessorType::Text; }
};

}  // namespace corrin_core::pipeline
