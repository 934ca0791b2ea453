#include "paged_attention/block_hash.h"

#include "sequence/siphash.h"
#include "utils/log_target.h"

namespace corrin_core {

SpanModality span_modality(const MultimodalSpan& span) {
  switch (span.modality) {
    case 1:
      return SpanModality::Audio;
    case 2:
      return SpanModality::Video;
    default:
      return SpanModality::Image;
  }
}

SpanAttention span_attention(const MultimodalSpan& span) {
  return span.policy == 1 ? SpanAttention::Bidirectional : SpanAttention::Causal;
}

BlockHash hash_block_tokens(std::optional<BlockHash> parent, std::span<const uint32_t> tokens,
                            std::optional<std::span<const ExtraHashKey>> extra_keys) {
  SipHasher h;
  h.write_u64_le(parent.value_or(0));
  h.write_u64_le(tokens.size());
  for (uint32_t t : tokens) h.write_u32_le(t);
  if (extra_keys) {
    for (const ExtraHashKey& key : *extra_keys) {
      h.write_u64_le(key.index());
      if (const auto* m = std::get_if<MediaHashKey>(&key)) {
        h.write_u64_le(static_cast<uint64_t>(m->modality));
        h.write_u64_le(m->item_index);
        h.write_u64_le(m->content_hash);
        h.write_u64_le(m->span_start);
        h.write_u64_le(m->span_len);
        h.write_u64_le(m->offset_in_block);
        h.write_u64_le(static_cast<uint64_t>(m->attention));
      } else {
        const auto& text = std::get<TextHashKey>(key).text;
        h.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        const uint8_t end = 0xFF;
        h.write({&end, 1});
      }
    }
  }
  return h.finish();
}

std::vector<ExtraHashKey> generate_mm_extra_keys(std::size_t start, std::size_t len,
                                                 std::span<const MultimodalSpan> spans) {
  std::vector<ExtraHashKey> keys;
  const std::size_t end = start + len;
  for (const MultimodalSpan& span : spans) {
    if (!(span.token_start < end && span.token_start + span.token_len > start)) continue;
    for (std::size_t j = 0; j < span.extra_hash_keys.size(); ++j) {
      keys.emplace_back(MediaHashKey{
          .modality = span_modality(span),
          .item_index = static_cast<std::size_t>(span.item_start) + j,
          .content_hash = span.extra_hash_keys[j],
          .span_start = span.token_start,
          .span_len = span.token_len,
          .offset_in_block = static_cast<uint64_t>(span.token_start) - static_cast<uint64_t>(start),
          .attention = span_attention(span),
      });
      if (keys.size() == kMaxExtraKeysPerBlock) {
        utils::log_target("corrin_core::paged_attention::block_hash")
            ->warn("Block at token offset {} has more than {} overlapping multimodal features; "
                   "capping extra keys",
                   start, kMaxExtraKeysPerBlock);
        return keys;
      }
    }
  }
  return keys;
}

namespace {

// Hashes blocks [first, F) of `tokens`, chained from `parent`.
std::vector<BlockHash> hash_blocks_from(std::span<const uint32_t> tokens, std::size_t block_size,
                                        std::size_t first, std::optional<BlockHash> parent,
                                        std::span<const MultimodalSpan> spans,
                                        std::span<const ExtraHashKey> base_keys) {
  const std::size_t full = tokens.size() / block_size;
  std::vector<BlockHash> hashes;
  if (first >= full) return hashes;
  hashes.reserve(full - first);
  std::vector<ExtraHashKey> keys;
  for (std::size_t i = first; i < full; ++i) {
    keys.assign(base_keys.begin(), base_keys.end());
    if (!spans.empty()) {
      auto media = generate_mm_extra_keys(i * block_size, block_size, spans);
      keys.insert(keys.end(), std::make_move_iterator(media.begin()),
                  std::make_move_iterator(media.end()));
    }
    parent = hash_block_tokens(parent, tokens.subspan(i * block_size, block_size),
                               std::span<const ExtraHashKey>(keys));
    hashes.push_back(*parent);
  }
  return hashes;
}

}  // namespace

std::vector<BlockHash> compute_block_hashes(std::span<const uint32_t> tokens,
                                            std::size_t block_size,
                                            std::span<const MultimodalSpan> spans,
                                            std::span<const ExtraHashKey> base_keys) {
  return hash_blocks_from(tokens, block_size, 0, std::nullopt, spans, base_keys);
}

std::vector<BlockHash> compute_new_block_hashes(std::span<const uint32_t> tokens,
                                                std::size_t block_size,
                                                std::span<const BlockHash> known,
                                                std::span<const MultimodalSpan> spans,
                                                std::span<const ExtraHashKey> base_keys) {
  std::optional<BlockHash> parent;
  if (!known.empty()) parent = known.back();
  return hash_blocks_from(tokens, block_size, known.size(), parent, spans, base_keys);
}

}  // namespace corrin_core
