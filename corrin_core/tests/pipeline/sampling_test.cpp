#include "pipeline/sampling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sampling/fakes.h"
#include "tessra_core/thread_pool.h"

namespace corrin_core::pipeline {
namespace {

using namespace corrin_core::testing;

constexpr uint32_t kEos = 1;
constexpr uint32_t kToolOpen = 2;
constexpr std::size_t kVocab = 40;

std::vector<std::string> vocab() {
  std::vector<std::string> p = {"<s>", "</s>", "<tool_call>"};
  for (std::size_t i = 3; i < kVocab; ++i) p.push_back("w" + std::to_string(i) + " ");
  return p;
}

std::unique_ptr<ToolCallState> tools(ToolChoice choice) {
  Tool t;
  t.function.name = "f";
  return std::make_unique<ToolCallState>(
      unwrap(ToolCallState::create(std::move(choice), std::vector<Tool>{t}, ToolCallFormat::Qwen)));
}
const ToolChoice kRequired{ToolChoice::Required{}};
const ToolChoice kAuto{ToolChoice::Auto{}};

// One streaming chat request per sequence, each on its own channel.
struct Step {
  explicit Step(std::size_t capacity = 64) : pipeline(vocab(), {kEos, kToolOpen}), capacity(capacity) {
    pipeline.eos = {kEos};
  }

  Sequence& add(SeqOptions o = {}) {
    auto ch = rt::channel<Response>(capacity);
    o.id = seqs.size();
    groups.emplace_back(SequenceGroup(1, true, true));
    seqs.push_back(make_seq(ch.first, groups.back(), std::move(o)));
    receivers.push_back(std::move(ch.second));
    return *seqs.back();
  }

  std::vector<Sequence*> batch() {
    std::vector<Sequence*> out;
    for (auto& s : seqs) out.push_back(s.get());
    return out;
  }

  Result<void> run(std::vector<Sequence*> batch, std::vector<Tensor> logits, bool eos_disabled = false) {
    return sample_and_add_toks(pipeline, batch, std::move(logits), cacher, eos_disabled, rng);
  }

  FakePipeline pipeline;
  CountingPrefixCacher cacher;
  SharedRng rng = make_shared_rng(42);
  std::size_t capacity;
  std::deque<SharedGroup> groups;
  std::vector<std::unique_ptr<Sequence>> seqs;
  std::vector<rt::Receiver<Response>> receivers;
};

ScriptMatcher& install(Sequence& seq, ScriptGrammar g) {
  auto m = std::make_unique<ScriptMatcher>(std::move(g));
  ScriptMatcher& ref = *m;
  seq.recognizer = std::move(m);
  return ref;
}

Result<Logprobs> sample_one(Step& s, Sequence& seq, Tensor logits,
                            std::optional<std::vector<uint32_t>> eos = std::vector<uint32_t>{kEos}) {
  std::shared_ptr<const GrammarParserFactory> factory = s.pipeline.factory;
  return sample_sequence(std::move(logits), seq, true, s.rng, false, eos, factory, 4096);
}

// ---- step sampling ----

TEST(StepSampling, SeveralOnThePoolGiveWhatOneByOneGives) {
  const std::vector<uint32_t> favoured = {5, 9, 3, 17};
  Step together, alone;
  for (std::size_t i = 0; i < favoured.size(); ++i) {
    together.add(SeqOptions{}.with_logprobs());
    alone.add(SeqOptions{}.with_logprobs());
  }
  std::vector<Tensor> logits;
  for (uint32_t t : favoured) logits.push_back(favour(kVocab, t, 4.0f));
  unwrap(together.run(together.batch(), logits));
  for (std::size_t i = 0; i < favoured.size(); ++i)
    unwrap(alone.run({alone.seqs[i].get()}, {logits[i]}));

  for (std::size_t i = 0; i < favoured.size(); ++i) {
    const Sequence& a = *together.seqs[i];
    const Sequence& b = *alone.seqs[i];
    EXPECT_EQ(a.tokens.back(), favoured[i]);
    EXPECT_EQ(a.tokens, b.tokens);
    ASSERT_EQ(a.logprobs.size(), 1u);
    ASSERT_EQ(b.logprobs.size(), 1u);
    EXPECT_FLOAT_EQ(a.logprobs[0].logprob, b.logprobs[0].logprob);
    ASSERT_TRUE(a.logprobs[0].top_logprobs && b.logprobs[0].top_logprobs);
    ASSERT_EQ(a.logprobs[0].top_logprobs->size(), 2u);
    EXPECT_EQ(a.logprobs[0].top_logprobs->at(1).token, favoured[i] + 1);
    EXPECT_EQ(a.logprobs[0].top_logprobs->at(1).token, b.logprobs[0].top_logprobs->at(1).token);
    // Each sequence was finished: its piece is on its own channel.
    auto msgs = drain(together.receivers[i]);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(payload<response::Chunk>(msgs[0]).chunk.choices.at(0).delta.content,
              "w" + std::to_string(favoured[i]) + " ");
  }
}

// A logits processor that records where it runs and, when asked, waits until
// `expected` draws are inside it at once.
class Rendezvous final : public CustomLogitsProcessor {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}
  Result<Tensor> apply(const Tensor& logits, std::span<const uint32_t>) const override {
    std::unique_lock lock(m_);
    threads.push_back(std::this_thread::get_id());
    ++arrived_;
    cv_.notify_all();
    // A guard against a hang, not a measurement: the draws must meet.
    met = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= expected_; });
    return logits;
  }
  mutable std::vector<std::thread::id> threads;
  mutable bool met = false;

 private:
  std::size_t expected_;
  mutable std::size_t arrived_ = 0;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
};

TEST(StepSampling, OneSequenceDrawsInlineSeveralDrawTogetherOnThePool) {
  {
    Step s;
    auto probe = std::make_shared<Rendezvous>(1);
    Sequence& seq = s.add(SeqOptions{}.with_processor(probe));
    unwrap(s.run({&seq}, {favour(kVocab, 4)}));
    ASSERT_EQ(probe->threads.size(), 1u);
    EXPECT_EQ(probe->threads[0], std::this_thread::get_id());
  }
  if (tessra_core::global_thread_pool().num_threads() < 2) GTEST_SKIP() << "the pool has no workers";
  Step s;
  auto probe = std::make_shared<Rendezvous>(2);
  s.add(SeqOptions{}.with_processor(probe));
  s.add(SeqOptions{}.with_processor(probe));
  unwrap(s.run(s.batch(), {favour(kVocab, 4), favour(kVocab, 6)}));
  // Both draws were running at the same time, so at least one ran on a worker.
  EXPECT_TRUE(probe->met);
  ASSERT_EQ(probe->threads.size(), 2u);
  EXPECT_NE(probe->threads[0], probe->threads[1]);
  EXPECT_EQ(s.seqs[0]->tokens.back(), 4u);
  EXPECT_EQ(s.seqs[1]->tokens.back(), 6u);
}

TEST(StepSampling, EmptyBatchAndMissingLogits) {
  Step s;
  unwrap(s.run({}, {}));
  Sequence& a = s.add();
  Sequence& b = s.add();
  unwrap(s.run(s.batch(), {favour(kVocab, 8)}));
  EXPECT_EQ(a.tokens, (std::vector<uint32_t>{0, 8}));
  EXPECT_EQ(b.tokens, (std::vector<uint32_t>{0}));
  EXPECT_EQ(drain(s.receivers[1]).size(), 0u);
}

class FailingProcessor final : public CustomLogitsProcessor {
 public:
  Result<Tensor> apply(const Tensor&, std::span<const uint32_t>) const override {
    return tl::unexpected(Error::msg("processor broke"));
  }
};

TEST(StepSampling, FailedSequenceIsAnsweredAndTheStepEndsThere) {
  for (bool receiver_gone : {false, true}) {
    Step s;
    s.add();
    s.add(SeqOptions{}.with_processor(std::make_shared<FailingProcessor>()));
    s.add();
    if (receiver_gone) s.receivers[1] = rt::Receiver<Response>();
    unwrap(s.run(s.batch(), {favour(kVocab, 3), favour(kVocab, 4), favour(kVocab, 5)}));

    EXPECT_EQ(s.seqs[0]->tokens.back(), 3u);
    EXPECT_EQ(drain(s.receivers[0]).size(), 1u);

    EXPECT_EQ(s.seqs[1]->getstate().kind, SequenceState::Kind::Failed);
    EXPECT_EQ(s.seqs[1]->tokens.size(), 1u);
    if (!receiver_gone) {
      auto msgs = drain(s.receivers[1]);
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(payload<response::InternalError>(msgs[0]).error.message(), "processor broke");
    }
    // The third was drawn but neither finished nor failed.
    EXPECT_EQ(s.seqs[2]->tokens.size(), 1u);
    EXPECT_EQ(s.seqs[2]->getstate().kind, SequenceState::Kind::Completion);
    EXPECT_TRUE(drain(s.receivers[2]).empty());
  }
}

TEST(StepSampling, EndOfSequenceStopCanBeDisabled) {
  Step s;
  Sequence& seq = s.add();
  unwrap(s.run({&seq}, {favour(kVocab, kEos)}, true));
  EXPECT_EQ(seq.getstate().kind, SequenceState::Kind::Completion);
  Sequence& other = s.add();
  unwrap(s.run({&other}, {favour(kVocab, kEos)}));
  EXPECT_EQ(other.getstate(), SequenceState::finished(StopReason::eos()));
}

TEST(StepSampling, FinishingFailureIsReturned) {
  Step s;
  s.pipeline.with_factory = false;
  Sequence& seq = s.add();
  EXPECT_EQ(error_text(s.run({&seq}, {favour(kVocab, 4)})),
            "`finish_or_add_toks_to_seq` requires the pipeline to have a token trie");
}

// ---- grammar ----

TEST(GrammarSampling, AcceptedTokenNeedsNoMask) {
  Step s;
  Sequence& seq = s.add();
  ScriptMatcher& m = install(seq, {{3, 4}, kEos, kVocab, {}});
  EXPECT_EQ(unwrap(sample_one(s, seq, favour(kVocab, 3))).token, 3u);
  EXPECT_EQ(m.masks, 0u);
  EXPECT_EQ(m.consumed, 1u);
}

TEST(GrammarSampling, RefusedTokenIsRedrawnFromTheAllowedOnes) {
  Step s;
  Sequence& seq = s.add();
  ScriptMatcher& m = install(seq, {{5}, kEos, kVocab, {}});
  const Logprobs lp = unwrap(sample_one(s, seq, favour(kVocab, 3)));
  EXPECT_EQ(lp.token, 5u);
  EXPECT_FLOAT_EQ(lp.logprob, 0.0f);  // the only token left has probability 1
  EXPECT_EQ(m.consumed, 1u);
  EXPECT_TRUE(m.is_stopped());
  EXPECT_TRUE(seq.recognizer);  // a request's own grammar stays after it ends
}

TEST(GrammarSampling, AllowedIdsBeyondTheVocabularyAreIgnored) {
  Step s;
  Sequence& seq = s.add();
  install(seq, {{6}, kEos, kVocab + 70, {kVocab + 3, kVocab + 64}});
  EXPECT_EQ(unwrap(sample_one(s, seq, favour(kVocab, 3))).token, 6u);
}

TEST(GrammarSampling, StoppedGrammarAllowsOnlyTheEndOfSequence) {
  Step s;
  Sequence& seq = s.add();
  ScriptMatcher& m = install(seq, {{}, kEos, kVocab, {}});
  EXPECT_EQ(unwrap(sample_one(s, seq, favour(kVocab, 3))).token, kEos);
  EXPECT_EQ(m.masks, 1u);
  // Drawn directly: validation is skipped but the mask allows it.
  EXPECT_EQ(unwrap(sample_one(s, seq, favour(kVocab, kEos))).token, kEos);
  EXPECT_EQ(m.masks, 2u);
  EXPECT_EQ(m.consumed, 0u);
}

TEST(GrammarSampling, LogitsOfOneRowWithLeadingDimensions) {
  Step s;
  Sequence& seq = s.add();
  const Tensor flat = unwrap(favour(kVocab, 7).squeeze(0));  // [1, V]
  EXPECT_EQ(unwrap(sample_one(s, seq, flat)).token, 7u);
  EXPECT_EQ(unwrap(sample_one(s, seq, unwrap(flat.squeeze(0)))).token, 7u);
}

// ---- required tool-call grammar ----

TEST(RequiredToolGrammar, DeadlineByLimit) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 1024}, {512, 1024}, {4099, 1024}, {4100, 1025}, {8000, 2000}, {16384, 4096}, {20000, 4096}};
  for (auto [limit, deadline] : cases) EXPECT_EQ(required_tool_call_deadline(limit), deadline) << limit;
}

struct Activation {
  std::optional<std::size_t> max_len;
  std::size_t generated = 0;
  bool force = false;
  bool expected = false;
};

TEST(RequiredToolGrammar, ActivatesOnlyWithinTheReserve) {
  const std::vector<Activation> cases = {
      {512, 0, false, true},           // a short budget: before the first draw
      {std::nullopt, 3071, false, false},  // model limit 4096: 1025 left
      {std::nullopt, 3072, false, true},   // 1024 left
      {20000, 15903, false, false},    // deadline 4096: 4097 left
      {20000, 15904, false, true},
      {100000, 0, true, true},         // forced whatever the budget
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generated);
    Step s;
    SeqOptions o = SeqOptions{}.with_tools(tools(kRequired));
    if (c.max_len) o = std::move(o).with_max_len(*c.max_len);
    Sequence& seq = s.add(std::move(o));
    seq.tokens.resize(seq.prompt_len + c.generated, 3);
    activate_required_tool_call_grammar(seq, s.pipeline.factory, 4096, c.force);
    EXPECT_EQ(seq.recognizer != nullptr, c.expected);
    EXPECT_EQ(seq.tool_call_state->required_grammar_active(), c.expected);
    EXPECT_EQ(seq.tool_call_state->grammar_activation(),
              c.expected ? GrammarActivation::Required : GrammarActivation::None);
  }
}

TEST(RequiredToolGrammar, NoActivationWhenNothingIsOwedOrAGrammarIsActive) {
  auto owes = [](Step& s) -> Sequence& { return s.add(SeqOptions{}.with_tools(tools(kRequired)).with_max_len(1)); };
  {
    Step s;
    Sequence& seq = s.add(SeqOptions{}.with_tools(tools(kAuto)).with_max_len(1));
    activate_required_tool_call_grammar(seq, s.pipeline.factory, 4096, true);
    EXPECT_FALSE(seq.recognizer);
  }
  {
    Step s;
    Sequence& seq = owes(s);
    ASSERT_TRUE(seq.tool_call_state->complete_if_tool_call(
        "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>"));
    activate_required_tool_call_grammar(seq, s.pipeline.factory, 4096, true);
    EXPECT_FALSE(seq.recognizer);
  }
  {
    Step s;
    Sequence& seq = owes(s);
    seq.tool_call_state->set_grammar_activation(GrammarActivation::Continuation);
    activate_required_tool_call_grammar(seq, s.pipeline.factory, 4096, true);
    EXPECT_FALSE(seq.recognizer);
  }
  {
    Step s;
    Sequence& seq = owes(s);
    ScriptMatcher& own = install(seq, {{3}, kEos, kVocab, {}});
    activate_required_tool_call_grammar(seq, s.pipeline.factory, 4096, true);
    EXPECT_EQ(seq.recognizer.get(), &own);
    EXPECT_EQ(s.pipeline.factory->compiled, 0);
  }
  {
    Step s;
    Sequence& seq = owes(s);
    activate_required_tool_call_grammar(seq, nullptr, 4096, true);
    EXPECT_FALSE(seq.recognizer);
    s.pipeline.factory->fail_compile = true;
    activate_required_tool_call_grammar(seq, s.pipeline.factory, 4096, true);
    EXPECT_FALSE(seq.recognizer);
    EXPECT_FALSE(seq.tool_call_state->required_grammar_active());
  }
}

TEST(RequiredToolGrammar, EndOfSequenceWhileACallIsOwedForcesTheGrammar) {
  Step s;
  s.pipeline.factory->script = {{kToolOpen, 5}, kEos, kVocab, {}};
  Sequence& seq = s.add(SeqOptions{}.with_tools(tools(kRequired)).with_max_len(100000));
  // The reserve is far away, but the model tries to stop.
  const Logprobs lp = unwrap(sample_one(s, seq, favour(kVocab, kEos)));
  EXPECT_EQ(lp.token, kToolOpen);
  EXPECT_EQ(seq.tool_call_state->grammar_activation(), GrammarActivation::Required);
  // Forced: the mask decides even for a token the grammar would accept.
  Step t;
  t.pipeline.factory->script = {{4}, kEos, kVocab, {}};
  Sequence& other = t.add(SeqOptions{}.with_tools(tools(kRequired)).with_max_len(100000));
  const std::optional<std::vector<uint32_t>> eos = std::vector<uint32_t>{4};
  EXPECT_EQ(unwrap(sample_one(t, other, favour(kVocab, 4), eos)).token, 4u);
}

TEST(RequiredToolGrammar, CompletedToolGrammarIsRemoved) {
  Step s;
  s.pipeline.factory->script = {{kToolOpen}, kEos, kVocab, {}};
  Sequence& seq = s.add(SeqOptions{}.with_tools(tools(kRequired)).with_max_len(8));
  EXPECT_EQ(unwrap(sample_one(s, seq, favour(kVocab, 9))).token, kToolOpen);
  // The one-token body is complete: the next draw is free again, and the
  // grammar may be forced again while the call is still owed.
  EXPECT_FALSE(seq.recognizer);
  EXPECT_EQ(seq.tool_call_state->grammar_activation(), GrammarActivation::None);
  EXPECT_FALSE(seq.tool_call_state->required_grammar_active());
  EXPECT_EQ(s.pipeline.factory->compiled, 1);
}

// ---- the response channel ----

TEST(StepSampling, BackpressureLosesNoMessage) {
  Step s(1);
  Sequence& seq = s.add();
  const std::size_t steps = 25;
  std::atomic<std::size_t> max_queued{0};
  std::thread engine([&] {
    for (std::size_t i = 0; i < steps; ++i) {
      const uint32_t token = i + 1 == steps ? kEos : static_cast<uint32_t>(3 + i % 30);
      if (!s.run({&seq}, {favour(kVocab, token)})) ADD_FAILURE() << "step failed";
      max_queued = std::max(max_queued.load(), s.receivers[0].size());
    }
  });
  std::string text, expected;
  for (std::size_t i = 0; i + 1 < steps; ++i) expected += "w" + std::to_string(3 + i % 30) + " ";
  std::size_t received = 0;
  std::optional<std::string> finish;
  while (auto r = s.receivers[0].recv()) {
    const auto& choice = payload<response::Chunk>(*r).chunk.choices.at(0);
    text += choice.delta.content.value_or("");
    finish = choice.finish_reason;
    if (++received == steps) break;
  }
  engine.join();
  EXPECT_EQ(received, steps);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(finish, "stop");
  EXPECT_LE(max_queued.load(), 1u);
}

}  // namespace
}  // namespace corrin_core::pipeline
