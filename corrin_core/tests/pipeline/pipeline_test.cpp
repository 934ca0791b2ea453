#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_cache/cache_manager.h"
#include "kv_cache/either_cache.h"
#include "pipeline/inputs_processor/forward_context.h"
#include "pipeline/inputs_processor/text_models_inputs_processor.h"
#include "pipeline/seq_fixture.h"
#include "prefix_cacher/prefix_cacher.h"
#include "test_util.h"

namespace corrin_core::pipeline {
namespace {

using corrin_core::testing::error_text;
using corrin_core::testing::SeqFixture;
using corrin_core::testing::unwrap;
using tessra_core::Shape;
using tessra_core::Vec;

constexpr std::size_t kLayers = 2;
constexpr std::size_t kVocab = 4;

// A model of kLayers attention layers whose keys and values are the token ids
// themselves (one head, head size 1). Every layer appends its new keys to its
// KvCache and "attends" by reading the whole history back. The logits of
// position j of row b are (history length, sum of the row's keys, absolute
// position, layer count): enough to tell what the caches held.
class FakePipeline final : public Pipeline {
 public:
  FakePipeline() {
    auto meta = std::make_shared<GeneralMetadata>();
    meta->num_hidden_layers = kLayers;
    meta->max_seq_len = 4096;
    meta_ = meta;
  }

  std::vector<std::string> calls;
  std::vector<ModelInputs> seen_inputs;
  std::vector<std::vector<std::vector<float>>> sampled_logits;  // per sample call, per sequence
  std::vector<std::vector<std::vector<Tensor>>> raw_answers;
  bool fail_processor = false;
  Device dev = Device::cpu();
  std::shared_ptr<InputsProcessor> processor_override;
  std::vector<std::pair<std::size_t, std::size_t>> snapshots;  // (sequence id, prefix length)

  Device device() const override { return dev; }
  std::shared_ptr<Tokenizer> tokenizer() const override { return nullptr; }
  std::string name() const override { return "fake"; }
  std::shared_ptr<const GeneralMetadata> get_metadata() const override { return meta_; }
  std::shared_ptr<Processor> get_processor() const override { return nullptr; }
  std::shared_ptr<InputsProcessor> inputs_processor() const override {
    if (processor_override) return processor_override;
    if (fail_processor) return std::make_shared<FailingProcessor>();
    return std::make_shared<TextInputsProcessor>();
  }
  std::shared_ptr<const ChatTemplate> get_chat_template() const override { return nullptr; }
  Result<void> re_isq_model(IsqType) override {
    return tl::unexpected(Error::msg("not quantized"));
  }

  void clone_in_cache(SeqRefs seqs) override {
    calls.push_back("clone_in");
    NormalCacheManager().clone_in_cache(target(), seqs);
  }
  void clone_out_cache(SeqRefs seqs) override {
    calls.push_back("clone_out");
    NormalCacheManager().clone_out_cache(target(), seqs);
  }
  void set_none_cache(SeqRefs seqs, bool reset_non_granular, bool load_preallocated) override {
    calls.push_back("set_none");
    NormalCacheManager().set_none_cache(target(), seqs, load_preallocated);
    if (reset_non_granular) reset_non_granular_state();
  }
  EitherCache& cache() override { return cache_; }

  Result<void> snapshot_paged_recurrent_prefix(Sequence& seq, PrefixCacheManagerV2& prefix,
                                               std::size_t block_size,
                                               std::size_t prefix_len) override {
    snapshots.emplace_back(seq.id, prefix_len);
    return Pipeline::snapshot_paged_recurrent_prefix(seq, prefix, block_size, prefix_len);
  }

  // The inputs of a wave recorded by WaveProcessor: one logits row per member,
  // every value the wave's number.
  struct WaveInputs {
    std::size_t wave;
    std::size_t rows;
  };

  Result<ForwardInputsResult> forward_inputs(BoxedInputs boxed, bool return_raw_logits) override {
    calls.push_back("forward");
    if (boxed.holds<WaveInputs>()) {
      WaveInputs w = TRY(boxed.take<WaveInputs>());
      Vec<float> v(w.rows * kVocab, float(w.wave));
      return ForwardInputsResult(ForwardInputsResult::CausalGeneration{
          TRY(Tensor::from_vec(std::move(v), Shape{w.rows, kVocab}, Device::cpu()))});
    }
    ModelInputs in = TRY(boxed.take<ModelInputs>());
    seen_inputs.push_back(in);
    const auto [b, l] = TRY(in.input_ids.dims2());
    Tensor kv = TRY(TRY(in.input_ids.to_dtype(tessra_core::DType::F32)).reshape(Shape{b, 1, l, 1}));
    std::vector<float> hist_len(b), key_sum(b);
    {
      auto normal = cache_.normal();
      for (std::size_t layer = 0; layer < kLayers; ++layer) {
        auto [k, v] = TRY(normal->caches[layer].append(kv, kv));
        (void)v;
        Tensor kf = TRY(k.to_dtype(tessra_core::DType::F32));
        auto rows = TRY(TRY(kf.reshape(Shape{b, kf.dims()[2]})).to_vec2<float>());
        for (std::size_t i = 0; i < b; ++i) {
          hist_len[i] = float(rows[i].size());
          key_sum[i] = 0;
          for (float x : rows[i]) key_sum[i] += x;
        }
      }
    }
    Vec<float> logits;
    for (std::size_t i = 0; i < b; ++i)
      for (std::size_t j = 0; j < l; ++j)
        for (float x : {hist_len[i], key_sum[i], float(in.seqlen_offsets[i] + j), float(kLayers)})
          logits.push_back(x);
    Tensor x = TRY(Tensor::from_vec(std::move(logits), Shape{b, l, kVocab}, Device::cpu()));
    if (return_raw_logits) return ForwardInputsResult(ForwardInputsResult::RawLogits{x});
    return ForwardInputsResult(ForwardInputsResult::CausalGeneration{
        TRY(extract_logits(x, in.context_lens))});
  }

  // Greedy stand-in: the next token is the key sum of the row, and the
  // sequence moves on to decoding.
  Result<void> sample_causal_gen(SeqRefs seqs, std::vector<Tensor> logits, PrefixCacheManagerV2&,
                                 bool, const SharedRng&) override {
    calls.push_back("sample");
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_TRUE(logits[i].device().is_cpu());
      std::vector<float> row = TRY(TRY(logits[i].flatten_all()).to_vec1<float>());
      seqs[i]->tokens.push_back(static_cast<uint32_t>(row.at(1)) % 50);
      seqs[i]->set_state(SequenceState::of(SequenceState::Kind::Completion));
      rows.push_back(std::move(row));
    }
    sampled_logits.push_back(std::move(rows));
    return {};
  }
  ModelCategory category() const override { return {ModelCategory::Text{}}; }

 protected:
  Result<void> send_raw_responses(SeqRefs, std::vector<std::vector<Tensor>> logits) override {
    calls.push_back("raw");
    raw_answers.push_back(std::move(logits));
    return {};
  }

 private:
  struct FailingProcessor final : InputsProcessor {
    Result<void> prepare_for_paged_prompt_planning(std::shared_ptr<Tokenizer>, SeqRefs,
                                                   InputProcessorConfig) override {
      return {};
    }
    Result<InputProcessorOutput> process_inputs(ProcessInputsArgs) override {
      return tl::unexpected(Error::msg("the inputs could not be built"));
    }
    InputsProcessorType get_type() const override { return InputsProcessorType::Text; }
  };

  CacheManagerTarget target() {
    return CacheManagerTarget{&cache_, kLayers, false, false, nullptr};
  }

  std::shared_ptr<const GeneralMetadata> meta_;
  EitherCache cache_ = EitherCache::normal_cache(NormalCache::new_(kLayers, 4096));
};

struct StepFixture : ::testing::Test {
  SeqFixture f;
  FakePipeline pipe;
  PrefixCacheManagerV2 prefix{16, false, false};
  SharedRng rng = make_shared_rng(1);

  using Instr = StepCachePlan::Instructions;
  Result<StepTime> step(std::vector<Sequence*>& seqs, bool is_prompt, Instr plan,
                        bool raw = false) {
    return pipe.step(seqs, is_prompt, raw, prefix, false, rng, StepCachePlan{plan});
  }

  static std::size_t cached_len(const Sequence& s, std::size_t layer) {
    return s.normal_cache.at(layer) ? s.normal_cache[layer]->current_seq_len() : 0;
  }
  static std::vector<float> cached_keys(const Sequence& s, std::size_t layer) {
    auto k = unwrap(s.normal_cache.at(layer)->k());
    if (!k) return {};
    return unwrap(unwrap(unwrap(k->to_dtype(tessra_core::DType::F32)).flatten_all()).to_vec1<float>());
  }
};

TEST_F(StepFixture, PromptThenDecodeStepsCarryTheCachesAndKeepOnlyTheNeededLogits) {
  std::vector<Sequence*> seqs{f.make({1, 2, 3}, kLayers), f.make({4, 5, 6}, kLayers)};
  for (Sequence* s : seqs) s->set_state(SequenceState::of(SequenceState::Kind::Prompt));

  // Prompt: reset the model's cache, forward, hand each sequence its rows.
  unwrap(step(seqs, true, {CacheOp::reset(false, false), CacheOp::clone_out()}));
  EXPECT_EQ(pipe.calls, (std::vector<std::string>{"set_none", "forward", "clone_out", "sample"}));
  ASSERT_EQ(pipe.seen_inputs.size(), 1u);
  EXPECT_FALSE(pipe.seen_inputs[0].is_decode);
  EXPECT_EQ(pipe.seen_inputs[0].context_lens,
            (std::vector<std::pair<std::size_t, std::size_t>>{{2, 1}, {2, 1}}));
  // One row per sequence, from the last prompt position only.
  ASSERT_EQ(pipe.sampled_logits.size(), 1u);
  EXPECT_EQ(pipe.sampled_logits[0],
            (std::vector<std::vector<float>>{{3, 6, 2, 2}, {3, 15, 2, 2}}));
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    EXPECT_EQ(cached_len(*seqs[0], layer), 3u);
    EXPECT_EQ(cached_keys(*seqs[0], layer), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(cached_keys(*seqs[1], layer), (std::vector<float>{4, 5, 6}));
  }
  EXPECT_EQ(seqs[0]->tokens, (std::vector<uint32_t>{1, 2, 3, 6}));
  EXPECT_EQ(seqs[1]->tokens, (std::vector<uint32_t>{4, 5, 6, 15}));

  // Two decode steps: copy the caches in, one new token each, copy them out.
  for (int round = 0; round < 2; ++round) {
    pipe.calls.clear();
    unwrap(step(seqs, false, {CacheOp::clone_in(), CacheOp::clone_out()}));
    EXPECT_EQ(pipe.calls, (std::vector<std::string>{"clone_in", "forward", "clone_out", "sample"}));
    const ModelInputs& in = pipe.seen_inputs.back();
    EXPECT_TRUE(in.is_decode);
    EXPECT_EQ(in.input_ids.dims(), (std::vector<std::size_t>{2, 1}));
    const std::size_t len = 4 + round;
    EXPECT_EQ(in.seqlen_offsets, (std::vector<std::size_t>{len - 1, len - 1}));
    EXPECT_EQ(in.context_lens, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 1}}));
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& row = pipe.sampled_logits.back()[i];
      EXPECT_EQ(row[0], float(len));        // the model attended over the whole history
      EXPECT_EQ(row[2], float(len - 1));    // at the new token's position
      EXPECT_EQ(cached_len(*seqs[i], 0), len);
      EXPECT_EQ(cached_len(*seqs[i], 1), len);
    }
  }
  EXPECT_EQ(cached_keys(*seqs[0], 1), (std::vector<float>{1, 2, 3, 6, 12}));
  EXPECT_EQ(seqs[0]->tokens, (std::vector<uint32_t>{1, 2, 3, 6, 12, 24}));
  EXPECT_EQ(cached_keys(*seqs[1], 0), (std::vector<float>{4, 5, 6, 15, 30}));
}

TEST_F(StepFixture, OneSequenceStep) {
  std::vector<Sequence*> seqs{f.make({7, 8}, kLayers)};
  unwrap(step(seqs, true, {CacheOp::reset(false, false), CacheOp::clone_out()}));
  ASSERT_EQ(pipe.sampled_logits.size(), 1u);
  EXPECT_EQ(pipe.sampled_logits[0], (std::vector<std::vector<float>>{{2, 15, 1, 2}}));
}

TEST_F(StepFixture, CompletionStepsClearStagedDraftTokensPromptStepsKeepThem) {
  std::vector<Sequence*> seqs{f.make({1, 2}, kLayers)};
  seqs[0]->staged_draft_tokens = {9};
  unwrap(step(seqs, true, {CacheOp::reset(false, false), CacheOp::clone_out()}));
  EXPECT_EQ(seqs[0]->staged_draft_tokens, (std::vector<uint32_t>{9}));
  unwrap(step(seqs, false, {CacheOp::clone_in(), CacheOp::clone_out()}));
  EXPECT_TRUE(seqs[0]->staged_draft_tokens.empty());
  // Had the draft token stayed, the decode row would have held two tokens.
  EXPECT_EQ(pipe.seen_inputs.back().input_ids.dims(), (std::vector<std::size_t>{1, 1}));
}

TEST_F(StepFixture, KeepDoesNoCacheWork) {
  std::vector<Sequence*> seqs{f.make({1}, kLayers)};
  unwrap(step(seqs, true, {CacheOp::keep(), CacheOp::keep()}));
  EXPECT_EQ(pipe.calls, (std::vector<std::string>{"forward", "sample"}));
}

TEST_F(StepFixture, MisplacedCacheInstructionsAreRefused) {
  std::vector<Sequence*> seqs{f.make({1, 2}, kLayers)};
  EXPECT_EQ(error_text(step(seqs, true, {CacheOp::clone_out(), CacheOp::clone_out()})),
            "Unreachable PRE cache op.");
  EXPECT_TRUE(pipe.calls.empty());
  EXPECT_EQ(error_text(step(seqs, true, {CacheOp::reset(false, false), CacheOp::clone_in()})),
            "Unreachable POST cache op.");
  EXPECT_EQ(pipe.calls, (std::vector<std::string>{"set_none", "forward"}));
}

TEST_F(StepFixture, AFailedInputsBuildEndsTheStepBeforeAnyCacheWork) {
  pipe.fail_processor = true;
  std::vector<Sequence*> seqs{f.make({1, 2}, kLayers)};
  auto r = step(seqs, true, {CacheOp::reset(false, false), CacheOp::clone_out()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the inputs could not be built");
  EXPECT_EQ(r.error().kind(), tessra_core::ErrorKind::Message);
  EXPECT_TRUE(pipe.calls.empty());
}

TEST_F(StepFixture, RawLogitsAreAnsweredPerSequenceWithoutSampling) {
  std::vector<Sequence*> seqs{f.make({1, 2, 3}, kLayers), f.make({4, 5}, kLayers)};
  unwrap(step(seqs, true, {CacheOp::reset(false, false), CacheOp::clone_out()}, true));
  EXPECT_EQ(pipe.calls, (std::vector<std::string>{"set_none", "forward", "clone_out", "raw"}));
  ASSERT_EQ(pipe.raw_answers.size(), 1u);
  ASSERT_EQ(pipe.raw_answers[0].size(), 2u);
  for (const auto& per_seq : pipe.raw_answers[0]) {
    ASSERT_EQ(per_seq.size(), 1u);
    EXPECT_EQ(per_seq[0].dims(), (std::vector<std::size_t>{3, kVocab}));  // every position
    EXPECT_TRUE(per_seq[0].device().is_cpu());
  }
}

TEST_F(StepFixture, CommonAnswersOfPipelinesWithoutTheFeature) {
  EXPECT_EQ(error_text(pipe.begin_calibration()), "This pipeline does not support online calibration.");
  EXPECT_EQ(error_text(pipe.calibration_status()), "This pipeline does not support online calibration.");
  std::vector<Sequence*> none;
  EXPECT_EQ(error_text(pipe.sample_block_gen(none, {}, {}, false)),
            "This pipeline does not support block generation.");
  EXPECT_FALSE(unwrap(pipe.try_sample_speculative_causal_gen(none, {}, prefix, false, rng)));
  EXPECT_FALSE(pipe.amoe_supported());
  EXPECT_FALSE(pipe.get_input_processor_config());
  EXPECT_FALSE(pipe.encoder_cache_counters());
  EXPECT_TRUE(std::holds_alternative<ModelCategory::Text>(pipe.category().value));
  // Not a hybrid model: no recurrent snapshot at any boundary.
  Sequence* s = f.make({1, 2, 3, 4}, kLayers);
  unwrap(pipe.snapshot_paged_recurrent_prefix(*s, prefix, 2, 4));
  EXPECT_EQ(prefix.paged_len(), 0u);
}

TEST_F(StepFixture, APagedStepOnTheCpuIsOneChunkAndReportsTheMissingPagedBuilder) {
  std::vector<Sequence*> seqs{f.make({1, 2, 3}, kLayers)};
  PagedAttentionMeta settings;
  settings.block_size = 16;
  auto r = pipe.step(seqs, true, false, prefix, false, rng, StepCachePlan{settings});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("paged attention"), std::string::npos);
  EXPECT_TRUE(pipe.calls.empty());  // no cache instruction under paged attention
}


// Records what every paged wave saw of its sequences and settings.
struct WaveProcessor final : InputsProcessor {
  struct Seen {
    std::vector<std::size_t> ids, lens, cached;
    bool bidirectional = false;
    bool final_chunk = false;
  };
  std::vector<Seen> waves;
  Result<void> prepare_for_paged_prompt_planning(std::shared_ptr<Tokenizer>, SeqRefs,
                                                 InputProcessorConfig) override {
    return {};
  }
  Result<InputProcessorOutput> process_inputs(ProcessInputsArgs args) override {
    Seen seen;
    for (Sequence* s : args.input_seqs) {
      seen.ids.push_back(s->id);
      seen.lens.push_back(s->len());
      seen.cached.push_back(s->cached_prefix_len);
    }
    EXPECT_NE(args.paged_attn_metadata, nullptr);
    seen.bidirectional = args.paged_attn_metadata->bidirectional_attention;
    seen.final_chunk = args.paged_attn_metadata->is_final_prompt_chunk;
    waves.push_back(seen);
    const std::size_t n = args.input_seqs.size();
    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    return InputProcessorOutput{
        BoxedInputs::make(FakePipeline::WaveInputs{waves.size(), n}), std::move(idx)};
  }
  InputsProcessorType get_type() const override { return InputsProcessorType::Text; }
};

struct PagedStepFixture : StepFixture {
  std::shared_ptr<WaveProcessor> waves = std::make_shared<WaveProcessor>();
  PagedAttentionMeta settings;
  void SetUp() override {
    pipe.dev = Device::cuda();
    pipe.processor_override = waves;
  }
  Result<StepTime> run(std::vector<Sequence*>& seqs, bool raw = false) {
    return pipe.step(seqs, true, raw, prefix, false, rng, StepCachePlan{settings});
  }
};

TEST_F(PagedStepFixture, ALongPromptOnAGraphicsDeviceRunsInWavesOf4096Tokens) {
  settings.block_size = 16;
  std::vector<Sequence*> seqs{f.make_counting(5000), f.make_counting(100)};
  unwrap(run(seqs));
  ASSERT_EQ(waves->waves.size(), 2u);
  EXPECT_EQ(waves->waves[0].ids, (std::vector<std::size_t>{seqs[0]->id, seqs[1]->id}));
  EXPECT_EQ(waves->waves[0].lens, (std::vector<std::size_t>{4096, 100}));
  EXPECT_EQ(waves->waves[0].cached, (std::vector<std::size_t>{0, 0}));
  EXPECT_FALSE(waves->waves[0].final_chunk);
  EXPECT_EQ(waves->waves[1].ids, (std::vector<std::size_t>{seqs[0]->id}));
  EXPECT_EQ(waves->waves[1].lens, (std::vector<std::size_t>{5000}));
  EXPECT_EQ(waves->waves[1].cached, (std::vector<std::size_t>{4096}));
  EXPECT_TRUE(waves->waves[1].final_chunk);
  // No cache instructions; the long sequence keeps the second wave's row.
  EXPECT_EQ(pipe.calls, (std::vector<std::string>{"forward", "forward", "sample"}));
  ASSERT_EQ(pipe.sampled_logits.size(), 1u);
  EXPECT_EQ(pipe.sampled_logits[0][0][0], 2.0f);
  EXPECT_EQ(pipe.sampled_logits[0][1][0], 1.0f);
  // Only the chunk ending on a block boundary is snapshotted.
  EXPECT_EQ(pipe.snapshots, (std::vector<std::pair<std::size_t, std::size_t>>{{seqs[0]->id, 4096}}));
  // The sequences get their tokens and cached prefix back (plus the sampled token).
  EXPECT_FALSE(seqs[0]->prefill_prompt_toks);
  EXPECT_EQ(seqs[0]->tokens.size(), 5001u);
  EXPECT_EQ(seqs[0]->cached_prefix_len, 0u);
}

TEST_F(PagedStepFixture, MediaSpansGetWavesOfTheirOwnAttentionMode) {
  settings.block_size = 4;
  Sequence* s = f.make_counting(30);
  MultimodalSpan span;
  span.token_start = 10;
  span.token_len = 10;
  span.policy = 1;
  s->set_mm_features({span});
  s->cached_prefix_len = 15;  // inside the bidirectional span: moved back to 8
  std::vector<Sequence*> seqs{s};
  unwrap(run(seqs));
  ASSERT_EQ(waves->waves.size(), 3u);
  EXPECT_EQ(waves->waves[0].cached, (std::vector<std::size_t>{8}));
  EXPECT_EQ(waves->waves[0].lens, (std::vector<std::size_t>{10}));
  EXPECT_FALSE(waves->waves[0].bidirectional);
  EXPECT_EQ(waves->waves[1].cached, (std::vector<std::size_t>{10}));
  EXPECT_EQ(waves->waves[1].lens, (std::vector<std::size_t>{20}));
  EXPECT_TRUE(waves->waves[1].bidirectional);
  EXPECT_FALSE(waves->waves[2].bidirectional);
  EXPECT_TRUE(waves->waves[2].final_chunk);
  EXPECT_EQ(pipe.snapshots, (std::vector<std::pair<std::size_t, std::size_t>>{{s->id, 20}}));
}

TEST_F(PagedStepFixture, RawLogitsOrTheCpuMeanOneChunk) {
  settings.block_size = 16;
  std::vector<Sequence*> seqs{f.make_counting(5000)};
  unwrap(run(seqs, true));
  ASSERT_EQ(waves->waves.size(), 1u);
  EXPECT_EQ(waves->waves[0].lens, (std::vector<std::size_t>{5000}));
  waves->waves.clear();
  pipe.dev = Device::cpu();
  unwrap(run(seqs));
  ASSERT_EQ(waves->waves.size(), 1u);
  EXPECT_TRUE(pipe.snapshots.empty());
}

}  // namespace
}  // namespace corrin_core::pipeline
