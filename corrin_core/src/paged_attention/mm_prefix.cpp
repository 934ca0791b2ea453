#include "paged_attention/mm_prefix.h"

#include <algorithm>
#include <limits>

#include "paged_attention/block_hash.h"

namespace corrin_core {

using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Tensor;

std::vector<TokenRange> noncausal_mm_ranges(std::span<const MultimodalSpan> spans,
                                            std::optional<std::size_t> max_span_len) {
  std::vector<TokenRange> out;
  for (const MultimodalSpan& span : spans) {
    if (span_attention(span) != SpanAttention::Bidirectional) continue;
    if (max_span_len && span.token_len > *max_span_len) continue;
    out.emplace_back(span.token_start, span.token_start + span.token_len);
  }
  return out;
}

Result<std::optional<Tensor>> make_ranges_tensor(std::span<const std::size_t> seq_ids,
                                                 const NoncausalRangeMap& ranges,
                                                 std::span<const std::size_t> window_starts,
                                                 std::span<const std::size_t> key_counts,
                                                 std::span<const std::size_t> query_counts) {
  const std::size_t n = seq_ids.size();
  if (window_starts.size() != n || key_counts.size() != n || query_counts.size() != n)
    return tl::unexpected(Error::msg("mm prefix range metadata length mismatch"));

  std::vector<std::vector<TokenRange>> kept(n);
  std::size_t widest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = ranges.find(seq_ids[i]);
    if (it == ranges.end()) continue;
    const std::size_t lo = window_starts[i];
    const std::size_t hi = lo + key_counts[i];
    const std::size_t first =
        key_counts[i] > query_counts[i] ? key_counts[i] - query_counts[i] : 0;
    for (const auto& [a, e] : it->second) {
      const std::size_t s = std::max(a, lo);
      const std::size_t t = std::min(e, hi);
      if (s >= t || t - lo <= first) continue;
      kept[i].emplace_back(s - lo, t - lo);
    }
    widest = std::max(widest, kept[i].size());
  }
  if (widest == 0) return std::optional<Tensor>{};

  tessra_core::Vec<int32_t> data(n * widest * 2, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < kept[i].size(); ++r) {
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t v = k == 0 ? kept[i][r].first : kept[i][r].second;
        if (v > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
          return tl::unexpected(Error::int_conversion("number too large to fit in target type"));
        data[(i * widest + r) * 2 + k] = static_cast<int32_t>(v);
      }
    }
  }
  auto t = Tensor::from_vec(std::move(data), tessra_core::Shape{n, widest, 2},
                            tessra_core::Device::cpu());
  if (!t) return tl::unexpected(t.error());
  return std::optional<Tensor>(std::move(*t));
}

}  // namespace corrin_core
