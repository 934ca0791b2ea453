// What finishing and step sampling need of the pipeline being stepped and of
// the engine's prefix cache. A pipeline hands these over while the engine
// holds it for the whole step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corrin_core/tokenizer.h"
#include "pipeline/sampling/grammar_engine.h"
#include "tessra_core/error.h"

namespace corrin_core {

class Sequence;

// The fields of the pipeline's general metadata that sampling reads.
struct SamplingMetadata {
  std::vector<uint32_t> eos_tok;
  // Built from the tokenizer; its token trie decodes the sampled tokens.
  std::shared_ptr<const GrammarParserFactory> grammar_factory;
  std::size_t max_seq_len = 0;
};

// A copy of one slot's recurrent (convolution and state-space) state; its
// layout belongs to the hybrid cache.
struct RecurrentStateSnapshot;
using RecurrentSnapshots = std::vector<std::shared_ptr<const RecurrentStateSnapshot>>;

class SamplingPipeline {
 public:
  virtual ~SamplingPipeline() = default;
  virtual SamplingMetadata get_metadata() const = 0;
  virtual std::string name() const = 0;
  virtual std::shared_ptr<const Tokenizer> tokenizer() const = 0;
  virtual void reset_non_granular_state() = 0;
  // When the model's cache is the hybrid kind and `seq` owns a recurrent-state
  // slot: a snapshot of that slot (none when the snapshot fails). Otherwise none.
  virtual std::optional<RecurrentSnapshots> snapshot_recurrent_state(const Sequence& seq) = 0;
};

// The engine's prefix cache as finishing uses it.
class PrefixCacher {
 public:
  virtual ~PrefixCacher() = default;
  // Keeps the finished sequence's tokens and caches as a reusable prefix.
  virtual void add_sequence(Sequence& seq, std::optional<RecurrentSnapshots> snapshots) = 0;
  // Evicts entries beyond the cache's limits; the number evicted.
  [[nodiscard]] virtual tessra_core::Result<std::size_t> evict_caches() = 0;
};

}  // namespace corrin_core
