// Compact index tensors a paged attention kernel reads, built from the block
// tables of the paged key/value cache, and the per-device records carrying
// them. The builders are pure functions; the tensors are made on the CPU and
// the caller copies them to each device the model uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::flashinfer {

using PerDevice = std::unordered_map<tessra_core::DeviceLocation, tessra_core::Tensor>;

// Prefill index tensors per device: page offsets [n + 1], page ids [P],
// last-page lengths [n] (I32).
struct FlashInferPagedKv {
  PerDevice page_offsets;
  PerDevice page_ids;
  PerDevice last_page_lens;
};

// Decode tile tensors per device: tile sequence indices [P], tile chunk
// indices [P], tile offsets [n + 1], chunk tokens [1] (I32), tile mask [P] (U8).
struct FlashInferTilePlan {
  PerDevice tile_seq_ids;
  PerDevice tile_chunk_ids;
  PerDevice tile_offsets;
  PerDevice chunk_tokens;
  PerDevice tile_mask;
};

struct FlashInferPagedAttentionView {
  std::optional<PerDevice> block_tables;
  std::optional<PerDevice> context_rows;
  std::optional<uint64_t> max_context_row;
  FlashInferPagedKv paged_kv;
  FlashInferTilePlan tile_plan;
};

struct FlashInferPagedAttentionViews {
  FlashInferPagedAttentionView first;
  std::optional<FlashInferPagedAttentionView> second;
};

// One view (the chunk's), or with a sliding window the full view first and
// the chunk view second. No builder of this system fills the two trailing maps.
struct FlashInferMetadata {
  FlashInferPagedAttentionView first;
  std::optional<FlashInferPagedAttentionView> second;
  std::optional<PerDevice> extra_first;
  std::optional<PerDevice> extra_second;
};

struct PagedKvTensors {
  tessra_core::Tensor page_offsets, page_ids, last_page_lens;
};
struct DecodeTileTensors {
  tessra_core::Tensor tile_seq_ids, tile_chunk_ids, tile_offsets, chunk_tokens, tile_mask;
};

// Pages of each sequence (the first ceil(L / B) ids of its table), padded
// with 0 to `padded_len`, and how full each last page is.
[[nodiscard]] tessra_core::Result<PagedKvTensors> make_paged_kv_tensors(
    std::span<const std::vector<std::size_t>> block_tables,
    std::span<const std::size_t> context_lens, std::size_t block_size, std::size_t padded_len);

// Every sequence cut into tiles of `chunk` pages (one tile when absent),
// padded to `padded_len` tiles.
[[nodiscard]] tessra_core::Result<DecodeTileTensors> make_paged_kv_decode_tensors(
    std::span<const std::vector<std::size_t>> block_tables,
    std::span<const std::size_t> context_lens, std::size_t block_size,
    std::optional<std::size_t> chunk, std::size_t padded_len);

// The tile plan from context lengths alone, without padding tiles.
[[nodiscard]] tessra_core::Result<DecodeTileTensors> make_paged_kv_decode_tensors_from_lens(
    std::span<const std::size_t> context_lens, std::size_t block_size,
    std::optional<std::size_t> chunk);

}  // namespace corrin_core::flashinfer
