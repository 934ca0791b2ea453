#include "pipeline/inputs_processor/text_models_inputs_processor.h"

#include <algorithm>
#include <string>

#include "device_map/mappers.h"
#include "flashinfer/metadata.h"
#include "paged_attention/kv_cache_manager.h"
#include "paged_attention/layers.h"
#include "perf_flags.h"
#include "sequence/sequence.h"
#include "tessra_core/vec.h"

namespace corrin_core::pipeline {

using tessra_core::Shape;
using tessra_core::Vec;

namespace {

// The paged-attention chunk metadata (cache slots, block tables) is built by
// the paged-attention module; this build has no such builder wired in, and
// the paged attention layer cannot run on the CPU anyway.
Error paged_unavailable(const char* which) {
  return Error::msg(std::string("paged attention ") + which +
                    " metadata cannot be built: this engine has no paged prompt metadata builder");
}

std::vector<std::size_t> iota_indices(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// A (1, n) token row on the device.
template <class T>
Result<Tensor> row_tensor(Vec<T> row, Device device) {
  const std::size_t n = row.size();
  return Tensor::from_vec(std::move(row), Shape{1, n}, device);
}

Result<Tensor> cat_rows(const std::vector<Tensor>& rows) {
  if (rows.empty()) return tl::unexpected(Error::msg("No sequences"));
  return Tensor::cat(std::span<const Tensor>(rows), 0);
}

// The per-row lists of a chunk, gathered before its token tensor exists.
struct ChunkLists {
  std::vector<std::size_t> seqlen_offsets;
  std::vector<std::pair<std::size_t, std::size_t>> context_lens;
  std::vector<std::size_t> position_ids;
};

// ---- paged completion metadata ----

// The per-token block tables and context lengths of a completion chunk.
struct PagedCompletionLists {
  std::vector<std::vector<int64_t>> slots;                // per sequence
  std::vector<std::vector<std::size_t>> full_tables;      // per input token
  std::vector<std::size_t> full_ctx;
  std::vector<std::vector<std::size_t>> eff_tables;
  std::vector<std::size_t> eff_ctx;
};

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

// Slots and tables of one sequence's n row tokens, the first at `start`.
Result<void> add_paged_completion_rows(PagedAttentionMeta& settings, const Sequence& seq,
                                       std::size_t start, std::size_t n,
                                       PagedCompletionLists& out) {
  const std::size_t bs = settings.block_size;
  if (bs == 0) return tl::unexpected(Error::msg("paged attention block size is 0"));
  if (!settings.kv_cache_manager)
    return tl::unexpected(Error::msg("paged attention settings without a cache manager"));
  std::vector<std::size_t> table;
  {
    auto lock = settings.kv_cache_manager->lock_by_polling();
    const auto& blocks = settings.kv_cache_manager->manager.req_to_blocks;
    auto it = blocks.find(seq.id);
    if (it == blocks.end())
      return tl::unexpected(Error::msg("Sequence must have allocated blocks for completion"));
    table = it->second.blocks;
  }
  if (seq.token_offset > start) return tl::unexpected(Error::msg("Slot calculation overflowed"));
  const std::size_t base = start - seq.token_offset;
  std::vector<int64_t> slots;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = base + k;
    const std::size_t b = p / bs;
    if (b >= table.size())
      return tl::unexpected(Error::msg("Block table is too small (completion)! block_pos=" +
                                       std::to_string(p) + " block_size=" + std::to_string(bs) +
                                       " table_len=" + std::to_string(table.size())));
    if (table[b] > (SIZE_MAX - p % bs) / bs)
      return tl::unexpected(Error::msg("Slot calculation overflowed"));
    const std::size_t slot = table[b] * bs + p % bs;
    if (slot > static_cast<std::size_t>(INT64_MAX))
      return tl::unexpected(Error::msg("Slot value too large for target integer type"));
    slots.push_back(static_cast<int64_t>(slot));
  }
  out.slots.push_back(std::move(slots));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t c = start + k + 1;
    out.full_tables.push_back(table);
    out.full_ctx.push_back(c);
    if (settings.sliding_window) {
      const std::size_t w_width = *settings.sliding_window;
      const std::size_t s = c > w_width ? c - w_width : 0;
      const std::size_t f = s / bs;
      const std::size_t w = c - f * bs;
      const std::size_t x = std::min(f + ceil_div(w, bs), table.size());
      out.eff_tables.emplace_back(x > f ? table.begin() + f : table.begin(),
                                  x > f ? table.begin() + x : table.begin());
      out.eff_ctx.push_back(w);
    } else {
      out.eff_tables.push_back(table);
      out.eff_ctx.push_back(c);
    }
  }
  return {};
}

std::size_t longest(const std::vector<std::vector<std::size_t>>& rows) {
  std::size_t m = 0;
  for (const auto& r : rows) m = std::max(m, r.size());
  return m;
}

Result<Tensor> table_tensor(const std::vector<std::vector<std::size_t>>& rows, std::size_t width) {
  std::vector<std::vector<uint32_t>> u32;
  u32.reserve(rows.size());
  for (const auto& r : rows) {
    std::vector<uint32_t> row;
    row.reserve(r.size());
    for (std::size_t v : r) row.push_back(static_cast<uint32_t>(v));  // ids truncated to u32
    u32.push_back(std::move(row));
  }
  Tensor flat = TRY(_make_tensor_with_pad<uint32_t>(std::move(u32), width));
  return flat.reshape(Shape{rows.size(), width});
}

Result<Tensor> u32_list_tensor(const std::vector<std::size_t>& values) {
  Vec<uint32_t> v;
  v.reserve(values.size());
  for (std::size_t x : values) v.push_back(static_cast<uint32_t>(x));
  const std::size_t n = v.size();
  return Tensor::from_vec(std::move(v), Shape{n}, Device::cpu());
}

// The eight tensors of one FlashInfer view.
struct ViewTensors {
  flashinfer::PagedKvTensors kv;
  flashinfer::DecodeTileTensors tiles;
};

Result<ViewTensors> view_tensors(const std::vector<std::vector<std::size_t>>& tables,
                                 const std::vector<std::size_t>& ctx, std::size_t bs,
                                 std::size_t width, std::size_t pages_per_split) {
  const std::size_t rows = tables.size();
  flashinfer::PagedKvTensors kv =
      TRY(flashinfer::make_paged_kv_tensors(tables, ctx, bs, rows * width));
  flashinfer::DecodeTileTensors tiles = TRY(flashinfer::make_paged_kv_decode_tensors(
      tables, ctx, bs, pages_per_split,
      ceil_div(std::max<std::size_t>(width, 1), pages_per_split) * rows));
  return ViewTensors{std::move(kv), std::move(tiles)};
}

Result<void> copy_into(flashinfer::PerDevice& map, const Tensor& t, Device d) {
  map.insert_or_assign(attention::device_location(d), TRY(t.to_device(d)));
  return {};
}

Result<void> copy_view(flashinfer::FlashInferPagedAttentionView& view, const ViewTensors& t,
                       Device d) {
  TRY(copy_into(view.paged_kv.page_offsets, t.kv.page_offsets, d));
  TRY(copy_into(view.paged_kv.page_ids, t.kv.page_ids, d));
  TRY(copy_into(view.paged_kv.last_page_lens, t.kv.last_page_lens, d));
  TRY(copy_into(view.tile_plan.tile_seq_ids, t.tiles.tile_seq_ids, d));
  TRY(copy_into(view.tile_plan.tile_chunk_ids, t.tiles.tile_chunk_ids, d));
  TRY(copy_into(view.tile_plan.tile_offsets, t.tiles.tile_offsets, d));
  TRY(copy_into(view.tile_plan.chunk_tokens, t.tiles.chunk_tokens, d));
  TRY(copy_into(view.tile_plan.tile_mask, t.tiles.tile_mask, d));
  return {};
}

Result<std::shared_ptr<const PagedAttentionInputMetadata>> finish_paged_completion(
    PagedAttentionMeta& settings, const DeviceMapper* mapper, std::size_t trailing_count,
    PagedCompletionLists lists, bool graphs_enabled) {
  const std::size_t bs = settings.block_size;
  const bool head_major = settings.attention_kernel == AttentionKernelKind::HeadMajor;
  const std::optional<std::size_t> window = settings.sliding_window;

  std::size_t slot_width = 1;
  if (!lists.slots.empty()) {
    slot_width = 0;
    for (const auto& s : lists.slots) slot_width = std::max(slot_width, s.size());
  }
  Tensor slot_tensor = TRY(_make_tensor_with_pad<int64_t>(lists.slots, slot_width));
  if (lists.eff_tables.empty())
    return tl::unexpected(
        Error::msg("block_tables should not be empty when paged attention is enabled"));

  const std::size_t rows = lists.eff_tables.size();
  const std::size_t t0 = longest(lists.eff_tables);
  std::size_t l0 = longest(lists.full_tables);
  if (l0 == 0) l0 = 1;
  const bool has_capacity = head_major || window.has_value();
  const std::size_t capacity =
      window ? std::min(settings.max_context_tokens, saturating_add(*window, bs > 0 ? bs - 1 : 0))
             : (head_major ? settings.max_context_tokens : 0);
  const std::size_t pages_per_split = std::max<std::size_t>(ceil_div(2048, bs), 1);
  std::size_t width = t0;
  if (graphs_enabled) {
    width = has_capacity ? std::max({ceil_div(capacity, bs), t0, std::size_t{1}})
                         : pages_per_split * std::max<std::size_t>(ceil_div(t0, pages_per_split), 1);
  }

  const ViewTensors eff_view =
      TRY(view_tensors(lists.eff_tables, lists.eff_ctx, bs, width, pages_per_split));
  const Tensor eff_table_tensor = TRY(table_tensor(lists.eff_tables, width));
  const std::size_t max_context_len =
      *std::max_element(lists.eff_ctx.begin(), lists.eff_ctx.end());
  const Tensor eff_ctx_tensor = TRY(u32_list_tensor(lists.eff_ctx));

  const std::size_t full_width = cuda_graph_block_table_len_with_cap(
      l0, bs, head_major ? std::optional<std::size_t>(settings.max_context_tokens) : std::nullopt,
      graphs_enabled);
  const Tensor full_table_tensor = TRY(table_tensor(lists.full_tables, full_width));
  const std::size_t max_full_context_len =
      *std::max_element(lists.full_ctx.begin(), lists.full_ctx.end());
  const ViewTensors full_view =
      TRY(view_tensors(lists.full_tables, lists.full_ctx, bs, full_width, pages_per_split));
  const Tensor full_ctx_tensor = TRY(u32_list_tensor(lists.full_ctx));
  (void)rows;

  if (mapper == nullptr)
    return tl::unexpected(Error::msg("paged attention settings need the model's device mapper"));
  const std::vector<Device> devices = mapper->get_unique_devices();

  auto meta = std::make_shared<PagedAttentionInputMetadata>();
  flashinfer::FlashInferMetadata fi;
  flashinfer::FlashInferPagedAttentionView eff_fi;
  const bool carry_tables = !head_major || trailing_count >= 2;
  flashinfer::PerDevice block_tables, context_lens, full_block_tables, full_context_lens;
  for (Device d : devices) {
    TRY(copy_into(meta->slot_mappings, slot_tensor, d));
    TRY(copy_view(eff_fi, eff_view, d));
    if (carry_tables) {
      TRY(copy_into(block_tables, eff_table_tensor, d));
      TRY(copy_into(context_lens, eff_ctx_tensor, d));
      TRY(copy_into(full_block_tables, window ? full_table_tensor : eff_table_tensor, d));
      TRY(copy_into(full_context_lens, window ? full_ctx_tensor : eff_ctx_tensor, d));
    }
    TRY(copy_view(fi.first, window ? full_view : eff_view, d));
  }
  if (!head_major) {
    fi.first.max_context_row = max_full_context_len;
    fi.first.block_tables = full_block_tables;
    fi.first.context_rows = full_context_lens;
  }
  if (window) {
    if (!head_major) {
      eff_fi.max_context_row = max_context_len;
      eff_fi.block_tables = block_tables;
      eff_fi.context_rows = context_lens;
    }
    fi.second = std::move(eff_fi);
  }

  meta->block_size = bs;
  meta->flashinfer = std::move(fi);
  meta->kv_lens = lists.eff_ctx;
  meta->context_ends = lists.full_ctx;
  if (!head_major) {
    meta->max_context_len = max_context_len;
    meta->max_full_context_len = max_full_context_len;
    meta->block_tables = std::move(block_tables);
    meta->context_lens = std::move(context_lens);
    meta->full_block_tables = std::move(full_block_tables);
    meta->full_context_lens = std::move(full_context_lens);
  } else if (trailing_count >= 2) {
    meta->block_tables = std::move(block_tables);
    meta->full_block_tables = std::move(full_block_tables);
  }
  meta->num_attn_heads = meta->num_kv_heads = meta->k_head_dim = 1;
  meta->is_first_prompt_chunk = false;
  meta->is_final_prompt_chunk = true;
  meta->bidirectional_attention = false;
  meta->has_mm_prefix_ranges = false;
  return std::shared_ptr<const PagedAttentionInputMetadata>(std::move(meta));
}

}  // namespace

FlashParams flash_params_empty(bool causal) {
  FlashParams p;
  p.causal = causal;
  return p;
}

TokenSlices current_token_slices(SeqRefs seqs) {
  TokenSlices out;
  out.reserve(seqs.size());
  for (Sequence* s : seqs) {
    const std::vector<uint32_t>& toks = s->prefill_prompt_toks ? *s->prefill_prompt_toks : s->tokens;
    out.emplace_back(toks.data(), toks.size());
  }
  return out;
}

template <class T>
Result<Tensor> _make_tensor_with_pad(std::vector<std::vector<T>> x, std::size_t max_len) {
  const T pad = std::is_signed_v<T> ? T(-1) : T(0);
  Vec<T> flat;
  flat.reserve(x.size() * max_len);
  for (const auto& xi : x) {
    if (xi.size() > max_len)
      return tl::unexpected(Error::msg("assertion failed: x_i.len() <= max_len"));
    flat.insert(flat.end(), xi.begin(), xi.end());
    flat.insert(flat.end(), max_len - xi.size(), pad);
  }
  const std::size_t n = flat.size();
  return Tensor::from_vec(std::move(flat), Shape{n}, Device::cpu());
}

template <class T>
Result<InputMetadata> make_prompt_chunk(std::size_t chunk_offset, const TokenSlices& toks,
                                        std::span<const std::size_t> seq_ids, Device device,
                                        const LastNContextLen& last_n_context_len,
                                        bool return_raw_logits,
                                        PagedAttentionMeta* paged_attn_metadata,
                                        const DeviceMapper* mapper,
                                        const std::optional<std::vector<std::size_t>>& cached_prefix_lens,
                                        std::optional<std::size_t> sliding_window) {
  (void)mapper;
  (void)sliding_window;
  if (toks.empty()) return tl::unexpected(Error::msg("No sequences"));
  if (cached_prefix_lens && cached_prefix_lens->size() < toks.size())
    return tl::unexpected(Error::msg("cached prefix lengths do not cover every sequence"));
  if (paged_attn_metadata != nullptr) return tl::unexpected(paged_unavailable("prompt"));

  auto prefix = [&](std::size_t i) -> std::size_t {
    return cached_prefix_lens ? (*cached_prefix_lens)[i] : 0;
  };
  std::size_t row_len = 0;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const std::size_t p = prefix(i);
    row_len = std::max(row_len, toks[i].size() > p ? toks[i].size() - p : 0);
  }

  const bool causal = true;  // only paged settings can make a prompt bidirectional
  const std::size_t base_offset =
      (last_n_context_len ? last_n_context_len->second : 0) + chunk_offset;
  const std::size_t keep = last_n_context_len ? last_n_context_len->first : 1;

  ChunkLists out;
  std::vector<Tensor> rows;
  const std::size_t n = std::min(seq_ids.size(), toks.size());
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto slice = toks[i];
    const std::size_t p = prefix(i);
    if (p > slice.size())
      return tl::unexpected(Error::msg("cached prefix of " + std::to_string(p) +
                                       " tokens exceeds the sequence's " +
                                       std::to_string(slice.size()) + " tokens"));
    out.seqlen_offsets.push_back(base_offset + p);
    out.position_ids.push_back(slice.size() + chunk_offset);

    Vec<T> row;
    row.reserve(row_len);
    for (std::size_t j = p; j < slice.size(); ++j) row.push_back(static_cast<T>(slice[j]));
    row.insert(row.end(), row_len - row.size(), T(0));

    if (return_raw_logits) {
      if (last_n_context_len)
        return tl::unexpected(
            Error::msg("`return_raw_logits` is incompatible with `last_n_context_len`"));
      out.context_lens.emplace_back(0, row_len);
    } else {
      out.context_lens.emplace_back(row_len > keep ? row_len - keep : 0, keep);
    }
    rows.push_back(TRY(row_tensor(std::move(row), device)));
  }
  return InputMetadata{TRY(cat_rows(rows)), std::move(out.seqlen_offsets),
                       std::move(out.context_lens), std::move(out.position_ids), nullptr,
                       flash_params_empty(causal)};
}

template <class T>
Result<ChunkOutput> get_prompt_input(const TokenSlices& toks, SeqRefs seqs, Device device,
                                     const LastNContextLen& last_n_context_len,
                                     bool return_raw_logits, PagedAttentionMeta* paged_attn_metadata,
                                     const DeviceMapper* mapper,
                                     std::optional<std::size_t> sliding_window) {
  if (seqs.empty()) return tl::unexpected(Error::msg("No sequences"));
  const std::size_t chunk_offset = seqs.front()->token_offset;
  std::vector<std::size_t> ids;
  ids.reserve(seqs.size());
  for (Sequence* s : seqs) ids.push_back(s->id);
  std::optional<std::vector<std::size_t>> cached;
  if (paged_attn_metadata != nullptr) {
    cached.emplace();
    for (Sequence* s : seqs) cached->push_back(s->cached_prefix_len);
  }
  InputMetadata inputs = TRY(make_prompt_chunk<T>(chunk_offset, toks, ids, device,
                                                  last_n_context_len, return_raw_logits,
                                                  paged_attn_metadata, mapper, cached,
                                                  sliding_window));
  return ChunkOutput{std::move(inputs), iota_indices(seqs.size())};
}

template <class T>
Result<InputMetadata> make_completion_chunk_with_graphs(const TokenSlices& toks, SeqRefs seqs,
                                                        Device device,
                                                        PagedAttentionMeta* paged_attn_metadata,
                                                        const DeviceMapper* mapper,
                                                        std::size_t trailing_count,
                                                        bool graphs_enabled) {
  const std::size_t n_seqs = std::min(toks.size(), seqs.size());
  if (n_seqs == 0) return tl::unexpected(Error::msg("No sequences"));

  // Draft tokens are verified only when every row carries the same number.
  const std::size_t staged = seqs[0]->staged_draft_tokens.size();
  bool staging = staged > 0;
  for (std::size_t i = 0; i < n_seqs && staging; ++i)
    staging = seqs[i]->staged_draft_tokens.size() == staged;

  const bool causal = true;
  ChunkLists out;
  PagedCompletionLists paged;
  std::vector<Tensor> rows;
  rows.reserve(n_seqs);
  for (std::size_t i = 0; i < n_seqs; ++i) {
    const auto slice = toks[i];
    const std::size_t kept = std::min(slice.size(), trailing_count);
    const std::size_t start = slice.size() - kept;
    Vec<T> row;
    row.reserve(kept + (staging ? staged : 0));
    for (std::size_t j = start; j < slice.size(); ++j) row.push_back(static_cast<T>(slice[j]));
    if (staging)
      for (uint32_t t : seqs[i]->staged_draft_tokens) row.push_back(static_cast<T>(t));
    const std::size_t n = row.size();
    out.seqlen_offsets.push_back(start);
    out.context_lens.emplace_back(0, n);
    out.position_ids.push_back(start + n);
    rows.push_back(TRY(row_tensor(std::move(row), device)));
    if (paged_attn_metadata != nullptr)
      TRY(add_paged_completion_rows(*paged_attn_metadata, *seqs[i], start, n, paged));
  }
  std::shared_ptr<const PagedAttentionInputMetadata> paged_meta;
  if (paged_attn_metadata != nullptr)
    paged_meta = TRY(finish_paged_completion(*paged_attn_metadata, mapper, trailing_count,
                                             std::move(paged), graphs_enabled));
  return InputMetadata{TRY(cat_rows(rows)), std::move(out.seqlen_offsets),
                       std::move(out.context_lens), std::move(out.position_ids),
                       std::move(paged_meta), flash_params_empty(causal)};
}

template <class T>
Result<InputMetadata> make_completion_chunk(const TokenSlices& toks, SeqRefs seqs, Device device,
                                            PagedAttentionMeta* paged_attn_metadata,
                                            const DeviceMapper* mapper, std::size_t trailing_count) {
  return make_completion_chunk_with_graphs<T>(toks, seqs, device, paged_attn_metadata, mapper,
                                              trailing_count, cuda_graphs_enabled());
}

template <class T>
Result<ChunkOutput> get_completion_input(const TokenSlices& toks, SeqRefs seqs, Device device,
                                         bool no_kv_cache, const LastNContextLen& last_n_context_len,
                                         bool return_raw_logits,
                                         PagedAttentionMeta* paged_attn_metadata,
                                         const DeviceMapper* mapper) {
  if (no_kv_cache)
    return get_prompt_input<T>(toks, seqs, device, last_n_context_len, return_raw_logits,
                               paged_attn_metadata, mapper, std::nullopt);
  InputMetadata inputs =
      TRY(make_completion_chunk<T>(toks, seqs, device, paged_attn_metadata, mapper, 1));
  return ChunkOutput{std::move(inputs), iota_indices(seqs.size())};
}

Result<ChunkOutput> get_completion_input_windowed(const TokenSlices& toks, SeqRefs seqs,
                                                  Device device, bool no_kv_cache,
                                                  const LastNContextLen& last_n_context_len,
                                                  bool return_raw_logits,
                                                  PagedAttentionMeta* paged_attn_metadata,
                                                  const DeviceMapper* mapper,
                                                  std::optional<std::size_t> sliding_window,
                                                  std::size_t window) {
  if (no_kv_cache)
    return get_prompt_input<uint32_t>(toks, seqs, device, last_n_context_len, return_raw_logits,
                                      paged_attn_metadata, mapper, std::nullopt);
  auto built = [&]() -> Result<InputMetadata> {
    if (paged_attn_metadata == nullptr)
      return make_completion_chunk<uint32_t>(toks, seqs, device, nullptr, mapper, window);
    // Against the paged cache the trailing tokens are a prompt chunk whose
    // earlier tokens count as cached.
    std::vector<std::size_t> starts, ids;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      const std::size_t len = i < toks.size() ? toks[i].size() : 0;
      starts.push_back(len > window ? len - window : 0);
      ids.push_back(seqs[i]->id);
    }
    return make_prompt_chunk<uint32_t>(0, toks, ids, device, last_n_context_len, return_raw_logits,
                                       paged_attn_metadata, mapper, starts, sliding_window);
  }();
  if (!built) return tl::unexpected(std::move(built).error());
  return ChunkOutput{std::move(*built), iota_indices(seqs.size())};
}

Result<void> TextInputsProcessor::prepare_for_paged_prompt_planning(
    std::shared_ptr<Tokenizer> tokenizer, SeqRefs seqs, InputProcessorConfig other_config) {
  (void)tokenizer;
  (void)seqs;
  (void)other_config;
  return {};
}

Result<InputProcessorOutput> TextInputsProcessor::process_inputs(ProcessInputsArgs args) {
  const std::optional<std::size_t> window =
      args.no_kv_cache ? std::nullopt : args.sliding_window;
  const TokenSlices toks = current_token_slices(args.input_seqs);
  auto prompt = [&]() {
    return get_prompt_input<uint32_t>(toks, args.input_seqs, args.device, args.last_n_context_len,
                                      args.return_raw_logits, args.paged_attn_metadata,
                                      args.mapper, window);
  };
  auto completion = [&]() {
    return get_completion_input<uint32_t>(toks, args.input_seqs, args.device, args.no_kv_cache,
                                          args.last_n_context_len, args.return_raw_logits,
                                          args.paged_attn_metadata, args.mapper);
  };

  ChunkOutput p = TRY(args.is_prompt || args.is_xlora ? prompt() : completion());
  std::vector<std::size_t> seq_indices = std::move(p.seq_indices);
  InputMetadata& pm = p.inputs;
  ModelInputs inputs{.input_ids = pm.input_ids,
                     .input_ids_full = std::nullopt,
                     .seqlen_offsets = pm.seqlen_offsets,
                     .seqlen_offsets_full = std::nullopt,
                     .context_lens = pm.context_lens,
                     .position_ids = pm.position_ids,
                     .paged_attn_meta = pm.paged_attn_meta,
                     .flash_meta = pm.flash_meta,
                     .flash_meta_full = std::nullopt,
                     .is_decode = !args.is_prompt};
  if (args.is_xlora) {
    // The scaling pass runs over whole sequences: the prompt chunk.
    inputs.input_ids_full = pm.input_ids;
    inputs.seqlen_offsets_full = pm.seqlen_offsets;
    inputs.flash_meta_full = pm.flash_meta;
    if (!args.is_prompt) {
      ChunkOutput c = TRY(completion());
      inputs.input_ids = c.inputs.input_ids;
      inputs.seqlen_offsets = std::move(c.inputs.seqlen_offsets);
      inputs.context_lens = std::move(c.inputs.context_lens);
      inputs.paged_attn_meta = c.inputs.paged_attn_meta;
      inputs.flash_meta = c.inputs.flash_meta;
    }
  }
  return InputProcessorOutput{BoxedInputs::make(std::move(inputs)), std::move(seq_indices)};
}

#define CORRIN_TEXT_INPUTS_INSTANTIATE(T)                                                        \
  template Result<Tensor> _make_tensor_with_pad<T>(std::vector<std::vector<T>>, std::size_t);   \
  template Result<InputMetadata> make_prompt_chunk<T>(                                          \
      std::size_t, const TokenSlices&, std::span<const std::size_t>, Device,                    \
      const LastNContextLen&, bool, PagedAttentionMeta*, const DeviceMapper*,                   \
      const std::optional<std::vector<std::size_t>>&, std::optional<std::size_t>);              \
  template Result<ChunkOutput> get_prompt_input<T>(const TokenSlices&, SeqRefs, Device,         \
                                                   const LastNContextLen&, bool,                \
                                                   PagedAttentionMeta*, const DeviceMapper*,    \
                                                   std::optional<std::size_t>);                 \
  template Result<InputMetadata> make_completion_chunk<T>(                                      \
      const TokenSlices&, SeqRefs, Device, PagedAttentionMeta*, const DeviceMapper*,            \
      std::size_t);                                                                             \
  template Result<InputMetadata> make_completion_chunk_with_graphs<T>(                          \
      const TokenSlices&, SeqRefs, Device, PagedAttentionMeta*, const DeviceMapper*,            \
      std::size_t, bool);                                                                       \
  template Result<ChunkOutput> get_completion_input<T>(const TokenSlices&, SeqRefs, Device,     \
                                                       bool, const LastNContextLen&, bool,      \
                                                       PagedAttentionMeta*, const DeviceMapper*);

CORRIN_TEXT_INPUTS_INSTANTIATE(uint32_t)
CORRIN_TEXT_INPUTS_INSTANTIATE(int64_t)

#undef CORRIN_TEXT_INPUTS_INSTANTIATE

}  // namespace corrin_core::pipeline
