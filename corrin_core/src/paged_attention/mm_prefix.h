// Token ranges inside which attention is not causal: the bidirectional media
// spans of a sequence, and the per-chunk range tensor the paged metadata carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sequence/multimodal_data.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

// A [start, end) token range.
using TokenRange = std::pair<std::size_t, std::size_t>;
// Per sequence id, its bidirectional ranges.
using NoncausalRangeMap = std::unordered_map<std::size_t, std::vector<TokenRange>>;

// (start, start + len) of every bidirectional span, in span order; with a
// maximum, longer spans are left out (they stay causal).
std::vector<TokenRange> noncausal_mm_ranges(std::span<const MultimodalSpan> spans,
                                            std::optional<std::size_t> max_span_len);

// The [sequences, t, 2] I32 CPU tensor of each sequence's ranges clipped to its
// key window [window_start, window_start + key_count), relative to the window
// start, dropping ranges that end before the first query; rows padded with
// (0, 0). None when no sequence keeps a range. The three per-sequence lists
// run parallel to `seq_ids`.
[[nodiscard]] tessra_core::Result<std::optional<tessra_core::Tensor>> make_ranges_tensor(
    std::span<const std::size_t> seq_ids, const NoncausalRangeMap& ranges,
    std::span<const std::size_t> window_starts, std::span<const std::size_t> key_counts,
    std::span<const std::size_t> query_counts);

}  // namespace corrin_core
