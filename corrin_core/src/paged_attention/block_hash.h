// Chained hashes of full token blocks. Block i's hash covers block i-1's hash,
// the block's token ids and a key per media item overlapping the block, so two
// sequences whose first k blocks hold the same tokens and media share their
// first k hashes, and with them their cached key/value blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sequence/multimodal_data.h"

namespace corrin_core {

using BlockHash = uint64_t;

// Key of the block cache: a block hash within one KV cache group.
struct BlockHashWithGroupId {
  BlockHash block_hash = 0;
  uint32_t group_id = 0;
  friend bool operator==(const BlockHashWithGroupId&, const BlockHashWithGroupId&) = default;
};

enum class SpanModality : uint8_t { Image = 0, Audio = 1, Video = 2 };
// Bidirectional: the span's tokens attend to each other both ways.
enum class SpanAttention : uint8_t { Causal = 0, Bidirectional = 1 };

// A span's media kind and attention, read from its modality and policy bytes
// (an unknown policy byte counts as causal).
SpanModality span_modality(const MultimodalSpan& span);
SpanAttention span_attention(const MultimodalSpan& span);

// One media item overlapping a block.
struct MediaHashKey {
  SpanModality modality = SpanModality::Image;
  std::size_t item_index = 0;
  uint64_t content_hash = 0;
  std::size_t span_start = 0;
  std::size_t span_len = 0;
  // span_start minus the block's first token offset, wrapping when the span
  // began in an earlier block.
  uint64_t offset_in_block = 0;
  SpanAttention attention = SpanAttention::Causal;
  friend bool operator==(const MediaHashKey&, const MediaHashKey&) = default;
};
struct TextHashKey {
  std::string text;
  friend bool operator==(const TextHashKey&, const TextHashKey&) = default;
};
// The extra inputs of a block hash; the variant index is hashed.
using ExtraHashKey = std::variant<MediaHashKey, TextHashKey>;

// Most extra keys one block gets; more are dropped with a warning.
inline constexpr std::size_t kMaxExtraKeysPerBlock = 32;

// SipHash-1-3 (keys 0) of: parent (0 when none), token count, the tokens, and
// the extra keys. An absent and an empty key list hash alike.
BlockHash hash_block_tokens(std::optional<BlockHash> parent, std::span<const uint32_t> tokens,
                            std::optional<std::span<const ExtraHashKey>> extra_keys);

// One hash per full block; a trailing partial block gets none. `base_keys`
// go in front of each block's media keys. block_size must not be 0.
std::vector<BlockHash> compute_block_hashes(std::span<const uint32_t> tokens,
                                            std::size_t block_size,
                                            std::span<const MultimodalSpan> spans,
                                            std::span<const ExtraHashKey> base_keys);

// The hashes of the full blocks after the `known` ones, chained to the last
// known hash; empty when nothing new is full. The caller appends them.
std::vector<BlockHash> compute_new_block_hashes(std::span<const uint32_t> tokens,
                                                std::size_t block_size,
                                                std::span<const BlockHash> known,
                                                std::span<const MultimodalSpan> spans,
                                                std::span<const ExtraHashKey> base_keys);

// A Media key per item of every span overlapping [start, start + len), in
// span order, at most kMaxExtraKeysPerBlock (a warning when the cap is hit).
std::vector<ExtraHashKey> generate_mm_extra_keys(std::size_t start, std::size_t len,
                                                 std::span<const MultimodalSpan> spans);

}  // namespace corrin_core

template <>
struct std::hash<corrin_core::BlockHashWithGroupId> {
  std::size_t operator()(const corrin_core::BlockHashWithGroupId& k) const noexcept {
    return static_cast<std::size_t>(k.block_hash ^ (uint64_t{k.group_id} * 0x9E3779B97F4A7C15ull));
  }
};
