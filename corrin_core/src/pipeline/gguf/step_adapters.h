// What step sampling needs of a pipeline and of the engine's prefix cache,
// offered over the pipeline interface and PrefixCacheManagerV2, and the token
// decoding the finishing code reads through the grammar factory.
//
// The views borrow what they wrap; a step makes them for its own duration,
// while the engine holds the pipeline and the prefix cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/sampling/sampling_pipeline.h"

namespace tokenizers {
class Tokenizer;
}

namespace corrin_core {
class PrefixCacheManagerV2;
}

namespace corrin_core::pipeline {

class Pipeline;

// A pipeline as step sampling sees it: the end-of-sequence list, grammar
// factory and maximum length of its metadata, and the recurrent snapshot of a
// hybrid model's cache.
class PipelineSamplingView final : public SamplingPipeline {
 public:
  explicit PipelineSamplingView(Pipeline& pipeline) : pipeline_(pipeline) {}
  SamplingMetadata get_metadata() const override;
  std::string name() const override;
  std::shared_ptr<const Tokenizer> tokenizer() const override;
  void reset_non_granular_state() override;
  std::optional<RecurrentSnapshots> snapshot_recurrent_state(const Sequence& seq) override;

 private:
  Pipeline& pipeline_;
};

// The engine's prefix cache as finishing uses it.
class PrefixCacherView final : public PrefixCacher {
 public:
  explicit PrefixCacherView(PrefixCacheManagerV2& manager) : manager_(manager) {}
  void add_sequence(Sequence& seq, std::optional<RecurrentSnapshots> snapshots) override;
  tessra_core::Result<std::size_t> evict_caches() override;

 private:
  PrefixCacheManagerV2& manager_;
};

// The grammar factory of a tokenizer: its token bytes are the tokenizer's
// raw bytes of that one token. No grammar compiler is built in, so compiling
// a grammar fails with "Grammar-constrained decoding is not available in this
// build." Thread-safe like the tokenizer's decoding.
class TokenizerGrammarFactory final : public GrammarParserFactory {
 public:
  explicit TokenizerGrammarFactory(std::shared_ptr<const tokenizers::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}
  std::vector<uint8_t> token_bytes(uint32_t token, bool include_special) const override;
  GrammarResult<std::shared_ptr<const GrammarParser>> create_parser(
      const TopLevelGrammar& grammar) const override;

 private:
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
};

}  // namespace corrin_core::pipeline
