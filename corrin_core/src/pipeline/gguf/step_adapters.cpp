#include "pipeline/gguf/step_adapters.h"

#include <utility>

#include "kv_cache/either_cache.h"
#include "kv_cache/hybrid_cache.h"
#include "pipeline/pipeline.h"
#include "prefix_cacher/prefix_cacher.h"
#include "sequence/sequence.h"
#include "tokenizers/tokenizer.h"

namespace corrin_core::pipeline {

SamplingMetadata PipelineSamplingView::get_metadata() const {
  const std::shared_ptr<const GeneralMetadata> m = pipeline_.get_metadata();
  return {m->eos_tokens, m->grammar_factory, m->max_seq_len};
}

std::string PipelineSamplingView::name() const { return pipeline_.name(); }

std::shared_ptr<const Tokenizer> PipelineSamplingView::tokenizer() const {
  return pipeline_.tokenizer();
}

void PipelineSamplingView::reset_non_granular_state() { pipeline_.reset_non_granular_state(); }

std::optional<RecurrentSnapshots> PipelineSamplingView::snapshot_recurrent_state(
    const Sequence& seq) {
  EitherCache& cache = pipeline_.cache();
  if (!cache.is_hybrid() || !seq.recurrent_state_idx) return std::nullopt;
  auto snapshots = cache.hybrid()->snapshot_recurrent_state(*seq.recurrent_state_idx);
  if (!snapshots) return std::nullopt;
  RecurrentSnapshots out;
  out.reserve(snapshots->size());
  for (RecurrentStateSnapshot& s : *snapshots)
    out.push_back(std::make_shared<const RecurrentStateSnapshot>(std::move(s)));
  return out;
}

void PrefixCacherView::add_sequence(Sequence& seq, std::optional<RecurrentSnapshots> snapshots) {
  std::optional<std::vector<RecurrentStateSnapshot>> copies;
  if (snapshots) {
    copies.emplace();
    copies->reserve(snapshots->size());
    // Tensor handles only: no state is copied.
    for (const auto& s : *snapshots)
      if (s) copies->push_back(*s);
  }
  manager_.add_sequence(seq, std::move(copies));
}

tessra_core::Result<std::size_t> PrefixCacherView::evict_caches() {
  return manager_.evict_caches();
}

std::vector<uint8_t> TokenizerGrammarFactory::token_bytes(uint32_t token,
                                                          bool include_special) const {
  if (!include_special && tokenizer_->is_special(token)) return {};
  const uint32_t ids[1] = {token};
  auto bytes = tokenizer_->decode_bytes(ids, false);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

GrammarResult<std::shared_ptr<const GrammarParser>> TokenizerGrammarFactory::create_parser(
    const TopLevelGrammar&) const {
  return tl::unexpected(std::string("Grammar-constrained decoding is not available in this build."));
}

}  // namespace corrin_core::pipeline
