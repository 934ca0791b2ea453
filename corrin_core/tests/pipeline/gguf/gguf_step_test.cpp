#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../sampling/fakes.h"
#include "gguf_fixture.h"
#include "kv_cache/full_cache.h"
#include "paged_attention/layers.h"
#include "pipeline/inputs_processor/text_models_inputs_processor.h"
#include "prefix_cacher/prefix_cacher.h"
#include "tokenizers/tokenizer.h"

namespace corrin_core::pipeline::gguf_test {
namespace {

using corrin_test::error_text;
using testing::drain;
using testing::greedy_sampler;
using testing::payload;

// A pipeline loaded from the tiny file around a scripted model, and requests
// sent through it step by step as the engine would.
class GGUFStepTest : public corrin_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const auto path = write_gguf(dir_ / "m.gguf", tiny_file(tiny_metadata()));
    GGUFLoader loader(qwen_settings("org/tiny-GGUF", {"m.gguf"}), fake_qwen_builders());
    handle_ = unwrap(loader.load_model_from_path(gguf_paths({path}), utils::ModelDType(),
                                                 Device::cpu(), true, no_mapping(), std::nullopt,
                                                 std::nullopt));
    pipeline_ = &as_gguf(handle_);
    model_ = &fake_of(*pipeline_);
  }

  uint32_t id(const std::string& token) {
    auto t = pipeline_->library_tokenizer()->token_to_id(token);
    EXPECT_TRUE(t) << token;
    return t.value_or(0);
  }
  uint32_t eos() { return id("<|im_end|>"); }

  Sequence& request(bool streaming, std::vector<std::string> stop_strings = {}) {
    groups_.emplace_back(SequenceGroup(1, streaming, true));
    SequenceParams p;
    p.tokens = unwrap(pipeline_->tokenizer()->encode("Hi there", false));
    p.layers = pipeline_->get_metadata()->num_hidden_layers;
    p.id = seqs_.size();
    p.response_sender = channel_.first;
    p.stop_strings = std::move(stop_strings);
    seqs_.push_back(Sequence::new_waiting(std::move(p), greedy_sampler(), groups_.back()));
    seqs_.back()->set_state(SequenceState::of(SequenceState::Kind::Prompt));
    return *seqs_.back();
  }

  Result<StepTime> step(Sequence& seq, bool is_prompt, CacheOp before, CacheOp after,
                        bool raw = false) {
    Sequence* batch[] = {&seq};
    auto r = pipeline_->step(batch, is_prompt, raw, cacher_, false, rng_,
                             StepCachePlan{StepCachePlan::Instructions{before, after}});
    if (r && is_prompt && seq.getstate().kind == SequenceState::Kind::Prompt)
      seq.set_state(SequenceState::of(SequenceState::Kind::Completion));
    return r;
  }
  Result<StepTime> prompt_step(Sequence& seq) {
    return step(seq, true, CacheOp::reset(false, false), CacheOp::clone_out());
  }
  Result<StepTime> completion_step(Sequence& seq) {
    return step(seq, false, CacheOp::clone_in(), CacheOp::clone_out());
  }
  static std::size_t seq_cache_len(const Sequence& seq) {
    return seq.normal_cache.at(0) ? seq.normal_cache.at(0)->current_seq_len() : 0;
  }
  std::vector<Response> messages() { return drain(channel_.second); }

  SharedPipeline handle_;
  GGUFPipeline* pipeline_ = nullptr;
  FakeModel* model_ = nullptr;
  std::pair<rt::Sender<Response>, rt::Receiver<Response>> channel_ = rt::channel<Response>(64);
  std::deque<SharedGroup> groups_;
  std::vector<std::unique_ptr<Sequence>> seqs_;
  PrefixCacheManagerV2 cacher_{4, true, false};
  SharedRng rng_ = make_shared_rng(1);
};

TEST_F(GGUFStepTest, PromptThenCompletionStepsMoveTheCachesAndSample) {
  model_->script = {id("Hello"), id("\xC4\xA0world"), eos()};
  Sequence& seq = request(false);
  const std::size_t prompt_len = seq.tokens.size();

  unwrap(prompt_step(seq));
  ASSERT_EQ(model_->calls.size(), 1u);
  EXPECT_EQ(model_->calls[0].input_dims, (std::vector<std::size_t>{1, prompt_len}));
  EXPECT_EQ(model_->calls[0].seqlen_offsets, (std::vector<std::size_t>{0}));
  EXPECT_EQ(model_->calls[0].context_lens, 1u);
  EXPECT_FALSE(model_->calls[0].paged);
  EXPECT_FALSE(model_->calls[0].full_pass);
  // The whole prompt went through at once and its cache went back to the
  // sequence.
  EXPECT_EQ(seq_cache_len(seq), prompt_len);
  EXPECT_EQ(seq.tokens.back(), id("Hello"));

  // Completion: the sequence's cache goes in, grows by one, comes back out.
  model_->cache().normal()->caches.at(0).reset();
  unwrap(completion_step(seq));
  ASSERT_EQ(model_->calls.size(), 2u);
  EXPECT_EQ(model_->calls[1].input_dims, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(model_->calls[1].seqlen_offsets, (std::vector<std::size_t>{prompt_len}));
  EXPECT_EQ(model_->cached_len(), prompt_len + 1);
  EXPECT_EQ(seq_cache_len(seq), prompt_len + 1);
  EXPECT_TRUE(messages().empty());

  unwrap(completion_step(seq));
  const SequenceState st = seq.getstate();
  ASSERT_EQ(st.kind, SequenceState::Kind::Finished);
  EXPECT_EQ(st.reason.kind, StopReason::Kind::EosToken);
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& done = payload<response::Done>(msgs[0]).response;
  ASSERT_EQ(done.choices.size(), 1u);
  EXPECT_EQ(done.choices[0].message.content, "Hello world");
  EXPECT_EQ(done.choices[0].finish_reason, "stop");
  EXPECT_EQ(done.model, "org/tiny-GGUF");
}

TEST_F(GGUFStepTest, ResetEmptiesTheModelCacheBeforeAPrompt) {
  model_->script = {id("Hello")};
  Sequence& first = request(false);
  unwrap(prompt_step(first));
  Sequence& second = request(false);
  // The model still holds the first prompt's cache; a reset empties it.
  EXPECT_EQ(model_->cached_len(), first.tokens.size() - 1);
  unwrap(step(second, true, CacheOp::reset(false, false), CacheOp::keep()));
  EXPECT_EQ(model_->cached_len(), second.tokens.size() - 1);
  EXPECT_EQ(seq_cache_len(second), 0u);  // Keep: nothing came back out
}

TEST_F(GGUFStepTest, StopStringsSpanningTokensEndTheAnswer) {
  // "lo wo" starts in "Hello" and ends in " world".
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    model_->script = {id("Hello"), id("\xC4\xA0world"), id("Hello")};
    model_->next = 0;
    model_->calls.clear();
    Sequence& seq = request(streaming, {"lo wo"});
    unwrap(prompt_step(seq));
    unwrap(completion_step(seq));
    const SequenceState st = seq.getstate();
    ASSERT_EQ(st.kind, SequenceState::Kind::Finished);
    EXPECT_EQ(st.reason.kind, StopReason::Kind::StopString);
    EXPECT_EQ(model_->calls.size(), 2u);
    auto msgs = messages();
    if (!streaming) {
      ASSERT_EQ(msgs.size(), 1u);
      const auto& done = payload<response::Done>(msgs[0]).response;
      EXPECT_EQ(done.choices.at(0).message.content, "Hel");
      EXPECT_EQ(done.choices.at(0).finish_reason, "stop");
    } else {
      std::string text;
      std::vector<std::optional<std::string>> finish;
      for (const auto& m : msgs)
        for (const auto& c : payload<response::Chunk>(m).chunk.choices) {
          text += c.delta.content.value_or("");
          finish.push_back(c.finish_reason);
        }
      ASSERT_FALSE(finish.empty());
      EXPECT_EQ(finish.back(), "stop");
      for (std::size_t i = 0; i + 1 < finish.size(); ++i) EXPECT_FALSE(finish[i]);
      // The stream carries the pieces up to the token that completed the
      // stop string, and nothing after it.
      EXPECT_EQ(text, "Hello world");
    }
  }
}

TEST_F(GGUFStepTest, RawLogitsAreSentWithoutSampling) {
  model_->script = {id("Hello")};
  Sequence& seq = request(false);
  const std::size_t len = seq.tokens.size();
  unwrap(step(seq, true, CacheOp::reset(false, false), CacheOp::clone_out(), true));
  EXPECT_EQ(seq.tokens.size(), len);  // nothing sampled
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& raw = payload<response::Raw>(msgs[0]);
  ASSERT_EQ(raw.logits_chunks.size(), 1u);
  EXPECT_EQ(raw.logits_chunks[0].device().is_cpu(), true);
  EXPECT_EQ(raw.logits_chunks[0].elem_count(), gf::kTiny.vocab);
}

TEST_F(GGUFStepTest, FailuresLeaveTheCachesAsTheyWere) {
  model_->script = {id("Hello")};
  Sequence& seq = request(false);
  unwrap(prompt_step(seq));
  const std::size_t len = seq_cache_len(seq);

  // A forward failure after CloneIn: the sequence's cache is not replaced.
  model_->fail = true;
  EXPECT_EQ(error_text(completion_step(seq)), "forward failed");
  EXPECT_EQ(seq_cache_len(seq), len);
  model_->fail = false;

  // Invalid instructions.
  const std::size_t calls = model_->calls.size();
  EXPECT_NE(error_text(step(seq, false, CacheOp::clone_out(), CacheOp::clone_out()))
                .find("Unreachable PRE cache op."),
            std::string::npos);
  EXPECT_EQ(model_->calls.size(), calls);
  EXPECT_NE(error_text(step(seq, false, CacheOp::clone_in(), CacheOp::clone_in()))
                .find("Unreachable POST cache op."),
            std::string::npos);
}

// Inputs of one row of two tokens at the start of its sequence.
ModelInputs two_tokens() {
  return ModelInputs{unwrap(Tensor::from_vec(tessra_core::Vec<uint32_t>{1, 2},
                                             tessra_core::Shape{1, 2}, Device::cpu())),
                     std::nullopt, {0}, std::nullopt, {{1, 1}}, {0}, nullptr,
                     flash_params_empty(true), std::nullopt, false};
}

TEST_F(GGUFStepTest, ForwardInputsChecksItsInputs) {
  EXPECT_EQ(error_text(pipeline_->forward_inputs(BoxedInputs::make(42), false)), "Downcast failed.");

  ModelInputs in = two_tokens();
  in.paged_attn_meta = std::make_shared<const PagedAttentionInputMetadata>();
  EXPECT_EQ(error_text(pipeline_->forward_inputs(BoxedInputs::make(in), false)),
            "Forward step got a PagedAttention input metadata but there is no cache engine. "
            "Please raise an issue.");

  in.paged_attn_meta = nullptr;
  auto raw = unwrap(pipeline_->forward_inputs(BoxedInputs::make(in), true));
  EXPECT_TRUE(raw.get_if<ForwardInputsResult::RawLogits>());
  auto causal = unwrap(pipeline_->forward_inputs(BoxedInputs::make(in), false));
  EXPECT_TRUE(causal.get_if<ForwardInputsResult::CausalGeneration>());
}

// An adapter-variant pipeline over a scripted model with the full cache.
std::unique_ptr<GGUFPipeline> xlora_pipeline(const GGUFPipeline& base, bool with_non_granular) {
  GGUFPipeline::Fields f;
  f.model = GGUFPipeline::Model{
      GGUFPipeline::Model::Variant::XLoraLlama,
      std::make_unique<FakeModel>(EitherCache::full_cache(Cache::new_(2, true)), 8, 64)};
  f.model_id = "x";
  f.tokenizer = base.library_tokenizer();
  f.chat_template = base.get_chat_template();
  auto md = std::make_shared<GeneralMetadata>(*base.get_metadata());
  md->is_xlora = true;
  f.metadata = md;
  f.device_mapper = std::make_unique<DummyDeviceMapper>(Device::cpu());
  if (with_non_granular) f.non_granular = NonGranularScaling{Locked<std::size_t>::make(5), 3};
  f.kv_cache_off = true;
  return std::make_unique<GGUFPipeline>(std::move(f));
}

TEST_F(GGUFStepTest, NonGranularStateIsResetWhileAnotherHolderLetsGo) {
  auto p = xlora_pipeline(*pipeline_, true);
  *p->cache().full().get_scalings_cache() = unwrap(
      Tensor::zeros(tessra_core::Shape{1}, tessra_core::DType::F32, Device::cpu()));
  std::atomic<bool> held{false};
  std::thread holder([&] {
    auto g = p->non_granular()->index->lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  while (!held) std::this_thread::yield();
  Sequence& seq = request(false);
  Sequence* batch[] = {&seq};
  p->set_none_cache(batch, true, true);
  holder.join();
  EXPECT_EQ(*p->non_granular()->index->lock(), 0u);
  EXPECT_FALSE(*p->cache().full().get_scalings_cache());

  // A plain model has no non-granular state: a reset only empties the cache.
  model_->script = {id("Hello")};
  unwrap(prompt_step(seq));
  Sequence* plain_batch[] = {&seq};
  pipeline_->set_none_cache(plain_batch, true, false);
  EXPECT_EQ(model_->cached_len(), 0u);
}

TEST_F(GGUFStepTest, AdapterVariantsGetTheFullPassAndNoPagedData) {
  auto p = xlora_pipeline(*pipeline_, false);
  ModelInputs in = two_tokens();
  unwrap(p->forward_inputs(BoxedInputs::make(in), false));
  auto& m = dynamic_cast<FakeModel&>(*p->model().weights);
  ASSERT_EQ(m.calls.size(), 1u);
  EXPECT_TRUE(m.calls[0].full_pass);
  EXPECT_FALSE(m.calls[0].paged);
}

}  // namespace
}  // namespace corrin_core::pipeline::gguf_test
