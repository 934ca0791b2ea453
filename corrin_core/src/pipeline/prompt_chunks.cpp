#include "pipeline/prompt_chunks.h"

#include <algorithm>
#include <limits>

namespace corrin_core::pipeline {

namespace {

// The span's policy byte: 1 marks tokens that attend to each other in both
// directions.
constexpr uint8_t kBidirectionalPolicy = 1;

struct SpanRange {
  std::size_t start;
  std::size_t end;  // saturated start + len
  bool bidirectional;
};

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

}  // namespace

std::vector<PromptChunkPlan> build_prompt_chunk_plan(std::size_t total, std::size_t start,
                                                     std::size_t chunk_size,
                                                     std::span<const MultimodalSpan> spans) {
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  std::size_t cur = std::min(start, total);

  std::vector<SpanRange> relevant;
  for (const MultimodalSpan& s : spans) {
    const std::size_t end = saturating_add(s.token_start, s.token_len);
    if (s.token_start < total && cur < end)
      relevant.push_back({s.token_start, end, s.policy == kBidirectionalPolicy});
  }
  std::stable_sort(relevant.begin(), relevant.end(),
                   [](const SpanRange& a, const SpanRange& b) { return a.start < b.start; });

  std::vector<PromptChunkPlan> plan;
  while (cur < total) {
    std::size_t next_start = total;
    std::size_t contained_end = std::numeric_limits<std::size_t>::max();
    bool inside = false;
    bool bidirectional = false;
    for (const SpanRange& s : relevant) {
      if (s.start > cur) {
        next_start = std::min(next_start, s.start);
      } else if (cur < s.end) {
        inside = true;
        contained_end = std::min(contained_end, s.end);
        bidirectional = bidirectional || s.bidirectional;
      }
    }
    std::size_t end = std::min(next_start, total);
    if (inside) {
      end = std::min(end, contained_end);
    } else {
      end = std::min(end, saturating_add(cur, chunk_size));
    }
    plan.push_back({cur, end, inside && bidirectional});
    cur = end;
  }
  return plan;
}

}  // namespace corrin_core::pipeline
