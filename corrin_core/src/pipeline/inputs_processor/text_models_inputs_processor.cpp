#include "pipeline/inputs_processor/text_models_inputs_processor.h"

#include <algorithm>
#include <string>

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
                    " metadata cannot be built: this engine has no paged-attention cache builder");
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
Result<InputMetadata> make_completion_chunk(const TokenSlices& toks, SeqRefs seqs, Device device,
                                            PagedAttentionMeta* paged_attn_metadata,
                                            const DeviceMapper* mapper, std::size_t trailing_count) {
  (void)mapper;
  if (paged_attn_metadata != nullptr) return tl::unexpected(paged_unavailable("completion"));
  const std::size_t n_seqs = std::min(toks.size(), seqs.size());
  if (n_seqs == 0) return tl::unexpected(Error::msg("No sequences"));

  // Draft tokens are verified only when every row carries the same number.
  const std::size_t staged = seqs[0]->staged_draft_tokens.size();
  bool staging = staged > 0;
  for (std::size_t i = 0; i < n_seqs && staging; ++i)
    staging = seqs[i]->staged_draft_tokens.size() == staged;

  const bool causal = true;
  ChunkLists out;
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
  }
  return InputMetadata{TRY(cat_rows(rows)), std::move(out.seqlen_offsets),
                       std::move(out.context_lens), std::move(out.position_ids), nullptr,
                       flash_params_empty(causal)};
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
  template Result<ChunkOutput> get_completion_input<T>(const TokenSlices&, SeqRefs, Device,     \
                                                       bool, const LastNContextLen&, bool,      \
                                                       PagedAttentionMeta*, const DeviceMapper*);

CORRIN_TEXT_INPUTS_INSTANTIATE(uint32_t)
CORRIN_TEXT_INPUTS_INSTANTIATE(int64_t)

#undef CORRIN_TEXT_INPUTS_INSTANTIATE

}  // namespace corrin_core::pipeline
