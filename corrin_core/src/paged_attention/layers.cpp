#include "paged_attention/layers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "device_map/device_util.h"
#include "perf_flags.h"
#include "sequence/sequence.h"

namespace corrin_core {

using tessra_core::Device;
using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

Error paged_attention_unavailable() {
  return Error::msg("Paged attention requires the CUDA or Metal feature flags.");
}

Result<PagedAttention> PagedAttention::create(const LayerAttentionShape&, Device,
                                              std::optional<std::vector<float>>) {
  return tl::unexpected(paged_attention_unavailable());
}

Result<Tensor> PagedAttention::forward(const Tensor&, const Tensor&, const Tensor&,
                                       const std::optional<Tensor>&, const std::optional<Tensor>&,
                                       const std::optional<Tensor>&,
                                       const PagedAttentionInputMetadata&,
                                       const attention::SdpaParams&) const {
  return tl::unexpected(paged_attention_unavailable());
}

Result<Tensor> PagedAttention::forward_donor_cache(const Tensor&, const std::optional<Tensor>&,
                                                   const std::optional<Tensor>&,
                                                   const std::optional<Tensor>&,
                                                   const PagedAttentionInputMetadata&,
                                                   const attention::SdpaParams&) const {
  return tl::unexpected(paged_attention_unavailable());
}

bool PagedAttentionMeta::set_noncausal_mm_context(std::span<Sequence* const> seqs) {
  noncausal_ranges.clear();
  for (const Sequence* seq : seqs) {
    auto ranges = noncausal_mm_ranges(seq->multimodal.mm_features, sliding_window);
    if (!ranges.empty()) noncausal_ranges.insert_or_assign(seq->id, std::move(ranges));
  }
  has_noncausal_ranges = !noncausal_ranges.empty();
  return has_noncausal_ranges;
}

Result<PagedAttentionInputMetadata> PagedAttentionInputMetadata::dummy(Device device) {
  Vec<float> zero(1, 0.0f);
  auto t = Tensor::from_vec(std::move(zero), Shape{1}, device);
  if (!t) return tl::unexpected(t.error());
  PagedAttentionInputMetadata m;
  m.slot_mappings.emplace(location_of(device), std::move(*t));
  m.num_attn_heads = m.num_kv_heads = m.k_head_dim = 1;
  m.is_first_prompt_chunk = true;
  m.is_final_prompt_chunk = true;
  return m;
}

namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

Error conversion_error() { return Error::int_conversion("number too large to fit in target type"); }

Result<uint32_t> to_u32(std::size_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) return tl::unexpected(conversion_error());
  return static_cast<uint32_t>(v);
}

template <class T>
Result<Tensor> cpu_tensor(Vec<T> data, Shape shape) {
  return Tensor::from_vec(std::move(data), shape, Device::cpu());
}

Result<PerDeviceTensors> to_devices(const Tensor& t, std::span<const Device> devices) {
  PerDeviceTensors out;
  for (const Device& d : devices) {
    auto c = t.to_device(d);
    if (!c) return tl::unexpected(c.error());
    out.insert_or_assign(location_of(d), std::move(*c));
  }
  return out;
}

// A FlashInfer view's paged-KV index maps and tile plan built from key
// lengths alone, copied to every device.
struct LensPlan {
  flashinfer::FlashInferPagedKv paged_kv;
  flashinfer::FlashInferTilePlan tile_plan;
};

Result<LensPlan> plan_from_lens(std::span<const std::size_t> lens, std::size_t block_size,
                                std::span<const Device> devices) {
  const std::size_t chunk = std::max<std::size_t>(ceil_div(2048, block_size), 1);
  std::vector<std::vector<std::size_t>> tables;
  std::size_t pages = 0;
  for (std::size_t L : lens) {
    tables.emplace_back(ceil_div(L, block_size), 0);
    pages += tables.back().size();
  }
  auto kv = flashinfer::make_paged_kv_tensors(tables, lens, block_size, pages);
  if (!kv) return tl::unexpected(kv.error());
  auto tiles = flashinfer::make_paged_kv_decode_tensors_from_lens(lens, block_size, chunk);
  if (!tiles) return tl::unexpected(tiles.error());
  LensPlan plan;
  const std::pair<const Tensor*, PerDeviceTensors*> copies[] = {
      {&kv->page_offsets, &plan.paged_kv.page_offsets},
      {&kv->page_ids, &plan.paged_kv.page_ids},
      {&kv->last_page_lens, &plan.paged_kv.last_page_lens},
      {&tiles->tile_seq_ids, &plan.tile_plan.tile_seq_ids},
      {&tiles->tile_chunk_ids, &plan.tile_plan.tile_chunk_ids},
      {&tiles->tile_offsets, &plan.tile_plan.tile_offsets},
      {&tiles->chunk_tokens, &plan.tile_plan.chunk_tokens},
      {&tiles->tile_mask, &plan.tile_plan.tile_mask},
  };
  for (const auto& [src, dst] : copies) {
    auto m = to_devices(*src, devices);
    if (!m) return tl::unexpected(m.error());
    *dst = std::move(*m);
  }
  return plan;
}

}  // namespace

Result<PagedAttentionInputMetadata> PagedAttentionInputMetadata::for_reduced_prefill_queries(
    std::span<const Device> devices, std::span<const std::size_t> cached,
    std::span<const std::size_t> queries) const {
  if (cached.size() != queries.size())
    return tl::unexpected(Error::msg(fmt::format(
        "reduced prefill metadata length mismatch: cached={} query={}", cached.size(),
        queries.size())));
  if (queries.empty() || std::find(queries.begin(), queries.end(), 0) != queries.end())
    return tl::unexpected(Error::msg("reduced prefill metadata requires at least one query token"));

  const std::size_t n = queries.size();
  const std::size_t Q = *std::max_element(queries.begin(), queries.end());
  std::vector<std::size_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = cached[i] + queries[i];

  Vec<int64_t> slots(n * Q, -1);
  Vec<uint32_t> ctx(n), positions(n * Q), cu_q(n + 1), cu_k(n + 1);
  cu_q[0] = cu_k[0] = 0;
  std::size_t sum_q = 0, sum_k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < queries[i]; ++j) slots[i * Q + j] = 0;
    auto k = to_u32(keys[i]);
    if (!k) return tl::unexpected(k.error());
    ctx[i] = *k;
    for (std::size_t j = 0; j < Q; ++j) {
      auto p = to_u32(cached[i] + std::min(j, queries[i] - 1));
      if (!p) return tl::unexpected(p.error());
      positions[i * Q + j] = *p;
    }
    sum_q += queries[i];
    sum_k += keys[i];
    auto a = to_u32(sum_q);
    if (!a) return tl::unexpected(a.error());
    auto b = to_u32(sum_k);
    if (!b) return tl::unexpected(b.error());
    cu_q[i + 1] = *a;
    cu_k[i + 1] = *b;
  }
  auto slot_t = cpu_tensor(std::move(slots), Shape{n, Q});
  if (!slot_t) return tl::unexpected(slot_t.error());
  auto ctx_t = cpu_tensor(std::move(ctx), Shape{n});
  if (!ctx_t) return tl::unexpected(ctx_t.error());
  auto pos_t = cpu_tensor(std::move(positions), Shape{n * Q});
  if (!pos_t) return tl::unexpected(pos_t.error());
  auto cu_q_t = cpu_tensor(std::move(cu_q), Shape{n + 1});
  if (!cu_q_t) return tl::unexpected(cu_q_t.error());
  auto cu_k_t = cpu_tensor(std::move(cu_k), Shape{n + 1});
  if (!cu_k_t) return tl::unexpected(cu_k_t.error());

  if (!block_size) return tl::unexpected(Error::msg("missing paged attention block size"));
  const std::vector<std::size_t> L = kv_lens.value_or(keys);
  const std::vector<std::size_t> E = context_ends.value_or(L);

  PagedAttentionInputMetadata out;
  if (flashinfer) {
    auto chunk_plan = plan_from_lens(L, *block_size, devices);
    if (!chunk_plan) return tl::unexpected(chunk_plan.error());
    auto full_plan = plan_from_lens(E, *block_size, devices);
    if (!full_plan) return tl::unexpected(full_plan.error());
    flashinfer::FlashInferMetadata fi = *flashinfer;
    // With a second view the first is the full view and the second the
    // chunk view; otherwise the only view is the chunk view.
    auto& chunk_view = fi.second ? *fi.second : fi.first;
    chunk_view.paged_kv = chunk_plan->paged_kv;
    chunk_view.tile_plan = chunk_plan->tile_plan;
    if (fi.second) {
      fi.first.paged_kv = full_plan->paged_kv;
      fi.first.tile_plan = full_plan->tile_plan;
    }
    fi.extra_first.reset();
    fi.extra_second.reset();
    out.flashinfer = std::move(fi);
  }

  auto slot_m = to_devices(*slot_t, devices);
  if (!slot_m) return tl::unexpected(slot_m.error());
  auto ctx_m = to_devices(*ctx_t, devices);
  if (!ctx_m) return tl::unexpected(ctx_m.error());
  auto pos_m = to_devices(*pos_t, devices);
  if (!pos_m) return tl::unexpected(pos_m.error());
  auto cu_q_m = to_devices(*cu_q_t, devices);
  if (!cu_q_m) return tl::unexpected(cu_q_m.error());
  auto cu_k_m = to_devices(*cu_k_t, devices);
  if (!cu_k_m) return tl::unexpected(cu_k_m.error());

  const std::size_t max_k = *std::max_element(keys.begin(), keys.end());
  out.block_size = block_size;
  out.max_context_len = max_k;
  if (full_block_tables) out.max_full_context_len = max_k;
  out.kv_lens = L;
  out.context_ends = E;
  out.cached_prefix_lens = std::vector<std::size_t>(cached.begin(), cached.end());
  out.query_lens = std::vector<std::size_t>(queries.begin(), queries.end());
  out.slot_mappings = std::move(*slot_m);
  out.context_lens = std::move(*ctx_m);
  if (full_block_tables) out.full_context_lens = out.context_lens;
  out.query_positions = std::move(*pos_m);
  out.cu_query_lens = std::move(*cu_q_m);
  out.cu_key_lens = std::move(*cu_k_m);
  out.block_tables = block_tables;
  out.full_block_tables = full_block_tables;
  out.mm_prefix_ranges = mm_prefix_ranges;
  out.num_attn_heads = num_attn_heads;
  out.num_kv_heads = num_kv_heads;
  out.k_head_dim = k_head_dim;
  out.is_final_prompt_chunk = is_final_prompt_chunk;
  out.has_mm_prefix_ranges = has_mm_prefix_ranges;
  out.is_first_prompt_chunk = false;
  out.bidirectional_attention = false;
  return out;
}

std::size_t cuda_graph_block_table_len_with_cap(std::size_t width, std::size_t block_size,
                                                std::optional<std::size_t> token_cap,
                                                bool graphs_enabled) {
  if (!graphs_enabled) return width;
  if (token_cap) return std::max(width, ceil_div(*token_cap, block_size));
  const std::size_t tiles = std::max<std::size_t>(ceil_div(2048, block_size), 1);
  return std::max(ceil_div(width, tiles) * tiles, tiles);
}

std::size_t cuda_graph_block_table_len_with_cap(std::size_t width, std::size_t block_size,
                                                std::optional<std::size_t> token_cap) {
  return cuda_graph_block_table_len_with_cap(width, block_size, token_cap, cuda_graphs_enabled());
}

}  // namespace corrin_core
