#include "pipeline/inputs_processor/forward_context.h"

#include <limits>
#include <string>

#include "kv_cache/either_cache.h"
#include "kv_cache/kv_cache.h"
#include "paged_attention/layers.h"
#include "tessra_core/vec.h"

namespace corrin_core::pipeline {

using tessra_core::Shape;
using tessra_core::Vec;

namespace {

constexpr std::size_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr std::size_t kWordMax = std::numeric_limits<std::size_t>::max();

Error too_large_for_u32() {
  return Error::int_conversion("number too large to fit in target type");
}

Error msg(std::string text) { return Error::msg(text); }

}  // namespace

Result<Tensor> text_positions_tensor(std::span<const std::size_t> offsets, std::size_t seq_len,
                                     Device device) {
  Vec<uint32_t> values;
  values.reserve(offsets.size() * seq_len);
  for (std::size_t o : offsets) {
    for (std::size_t j = 0; j < seq_len; ++j) {
      if (o > kU32Max || j > kU32Max - o) return tl::unexpected(too_large_for_u32());
      values.push_back(static_cast<uint32_t>(o + j));
    }
  }
  const std::size_t n = values.size();
  return Tensor::from_vec(std::move(values), Shape{n}, device);
}

Result<LogitsSelection> LogitsSelection::from_context_lens(
    const Tensor& x, std::span<const std::pair<std::size_t, std::size_t>> spans, Device device) {
  if (x.rank() < 2)
    return tl::unexpected(msg("logits selection source must have rank >= 2"));
  const std::size_t b = x.dims()[0];
  const std::size_t t = x.dims()[1];
  if (spans.size() != b)
    return tl::unexpected(msg("logits selection batch mismatch: " + std::to_string(spans.size()) +
                              " spans for batch " + std::to_string(b)));
  if (spans.empty()) return tl::unexpected(msg("logits selection requires at least one span"));
  for (const auto& [start, len] : spans) {
    if (len > kWordMax - start) return tl::unexpected(msg("logits selection span overflow"));
    if (start + len > t)
      return tl::unexpected(msg("logits selection span (" + std::to_string(start) + ", " +
                                std::to_string(len) + ") exceeds sequence length " +
                                std::to_string(t)));
  }
  auto all_of = [&](auto pred) {
    for (const auto& s : spans)
      if (!pred(s)) return false;
    return true;
  };
  if (all_of([t](const auto& s) { return s.first == 0 && s.second == t; }))
    return LogitsSelection{All{}};
  const auto first = spans[0];
  if (all_of([first](const auto& s) { return s == first; }))
    return LogitsSelection{Span{first.first, first.second}};
  const std::size_t len = first.second;
  if (!all_of([len](const auto& s) { return s.second == len; }))
    return tl::unexpected(msg("ragged logits selection spans are not supported"));

  Vec<uint32_t> flat;
  flat.reserve(b * len);
  for (std::size_t i = 0; i < b; ++i) {
    if (len == 0) continue;
    const std::size_t start = spans[i].first;
    if (i != 0 && t > kWordMax / i) return tl::unexpected(msg("logits selection index overflow"));
    const std::size_t row = i * t;
    if (start > kWordMax - row) return tl::unexpected(msg("logits selection index overflow"));
    for (std::size_t j = 0; j < len; ++j) {
      const std::size_t v = row + start + j;
      if (v > kU32Max) return tl::unexpected(too_large_for_u32());
      flat.push_back(static_cast<uint32_t>(v));
    }
  }
  const std::size_t n = flat.size();
  Tensor ids = TRY(Tensor::from_vec(std::move(flat), Shape{n}, Device::cpu()));
  ids = TRY(ids.to_device(device));
  Indices sel{b, len, {}};
  sel.indices.emplace(attention::device_location(device), std::move(ids));
  return LogitsSelection{std::move(sel)};
}

Result<Tensor> LogitsSelection::select(const Tensor& x) const {
  if (std::holds_alternative<All>(value)) return x;
  if (const auto* s = std::get_if<Span>(&value)) {
    if (s->start == 0 && x.rank() >= 2 && s->len == x.dims()[1]) return x;
    return x.narrow(1, s->start, s->len);
  }
  const auto& sel = std::get<Indices>(value);
  const auto [b, t, h] = TRY(x.dims3());
  if (b != sel.batch)
    return tl::unexpected(msg("logits selection batch mismatch: logits batch " + std::to_string(b) +
                              ", selection batch " + std::to_string(sel.batch)));
  auto it = sel.indices.find(attention::device_location(x.device()));
  if (it == sel.indices.end()) return tl::unexpected(msg("missing logits selection indices"));
  Tensor flat = TRY(x.reshape(Shape{b * t, h}));
  Tensor rows = TRY(flat.index_select(it->second, 0));
  return rows.reshape(Shape{b, sel.len, h});
}

Result<Tensor> extract_logits(const Tensor& x, ContextLens context_lens) {
  LogitsSelection sel = TRY(LogitsSelection::from_context_lens(x, context_lens, x.device()));
  return sel.select(x);
}

const Tensor* metadata_rope_positions(const PagedAttentionInputMetadata& metadata, Device device) {
  if (!metadata.query_positions) return nullptr;
  auto it = metadata.query_positions->find(attention::device_location(device));
  return it == metadata.query_positions->end() ? nullptr : &it->second;
}

std::optional<ModelForwardContext::PagedLayer> ModelForwardContext::paged_layer(
    std::size_t layer) const {
  if (!paged_ || paged_->kv_caches == nullptr) return std::nullopt;
  const auto& [k, v] = paged_->kv_caches->at(layer);
  return PagedLayer{k, v, paged_->metadata};
}

Result<const Tensor*> ModelForwardContext::text_positions(Device device, std::size_t seq_len) {
  if (paged_ && paged_->metadata != nullptr) {
    if (const Tensor* rope = metadata_rope_positions(*paged_->metadata, device)) return rope;
  }
  const PosKey key{attention::device_location(device), seq_len};
  auto it = positions_cache_.find(key);
  if (it == positions_cache_.end()) {
    Tensor positions = TRY(text_positions_tensor(seqlen_offsets_, seq_len, device));
    it = positions_cache_.emplace(key, std::move(positions)).first;
  }
  return &it->second;
}

ModelForwardContext&& ModelForwardContext::with_recurrent_metadata(
    std::optional<RecurrentMetadata> m) && {
  if (m) is_decode_ = m->is_decode;
  recurrent_metadata_ = std::move(m);
  return std::move(*this);
}

Result<Tensor> ModelForwardContext::logits(const Tensor& x) const {
  LogitsSelection sel = TRY(LogitsSelection::from_context_lens(x, context_lens_, x.device()));
  return sel.select(x);
}

ModelForwardContext forward_context_for(const ModelInputs& inputs,
                                        std::optional<PagedForward> paged) {
  return ModelForwardContext(paged, inputs.seqlen_offsets, inputs.context_lens,
                             inputs.position_ids, inputs.flash_meta, inputs.is_decode);
}

std::optional<RecurrentMetadata> recurrent_metadata_from(const EitherCache& cache, bool is_decode) {
  if (!cache.is_hybrid()) return std::nullopt;
  auto hybrid = cache.hybrid();
  if (!hybrid->state_indices) return std::nullopt;
  return RecurrentMetadata{*hybrid->state_indices, hybrid->state_indices_host, is_decode};
}

Result<std::size_t> ForwardMaskCache::get_past_kv_len() const {
  if (const auto* caches = std::get_if<std::span<const KvCache>>(&value_))
    return past_kv_len(*caches);
  const auto& offsets = std::get<std::span<const std::size_t>>(value_);
  if (offsets.empty()) return std::size_t{0};
  for (std::size_t o : offsets)
    if (o != offsets.front()) return std::size_t{0};
  return offsets.front();
}

}  // namespace corrin_core::pipeline
