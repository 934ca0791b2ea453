// What a drafter is given and what it proposes, one entry per active
// sequence of a decoding step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corrin_core/rng.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

class Sequence;
struct PagedAttentionMeta;
using tessra_core::Tensor;

struct SpeculativeProposal {
  std::vector<uint32_t> tokens;  // the drafts, in order
  std::optional<Tensor> logits;  // the drafter's logits for them, when it has them
};

// Borrowed views, valid for the call they are handed to. All per-sequence
// spans are in the order of the step's active list.
struct SpeculativeProposeBatchCtx {
  std::span<const uint32_t> tokens;      // the token just appended, per sequence
  std::span<const std::size_t> seq_ids;
  std::span<const std::size_t> positions;  // that token's position
  std::span<const Sequence* const> seqs;
  const PagedAttentionMeta* metadata = nullptr;
  std::span<const std::pair<Tensor, Tensor>> kv_cache;  // the target's per-layer paged cache
  SharedRng rng;
  std::optional<Tensor> target_hidden;
  bool proposer_flag = false;
};

}  // namespace corrin_core
