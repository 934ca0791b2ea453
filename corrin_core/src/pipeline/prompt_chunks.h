// Cutting the uncached part of a long prompt into chunks that never split
// the tokens of one image, audio clip or video.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sequence/multimodal_data.h"

namespace corrin_core::pipeline {

// One planned chunk: token positions [start, end).
struct PromptChunkPlan {
  std::size_t start = 0;
  std::size_t end = 0;
  // Some bidirectional media span contains the chunk's start (never for text).
  bool bidirectional = false;
  friend bool operator==(const PromptChunkPlan&, const PromptChunkPlan&) = default;
};

// Chunks covering positions min(start, total) .. total in order, without gaps:
// text stretches in pieces of at most `chunk_size` that stop where the next
// media span begins, and every media span as a chunk of its own. Spans may
// come in any order and may overlap. A chunk size of 0 is taken as 1.
std::vector<PromptChunkPlan> build_prompt_chunk_plan(std::size_t total, std::size_t start,
                                                     std::size_t chunk_size,
                                                     std::span<const MultimodalSpan> spans);

}  // namespace corrin_core::pipeline
