#include "sequence/sequence.h"

#include <deque>

#include "paged_attention/kv_cache_manager.h"
#include "reasoning_parsers/tag_based.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "tools/harmony_vocab.h"

namespace corrin_core {
namespace {

using testing::unwrap;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Logprobs lp(uint32_t token, float logprob = -0.5f) {
  Logprobs l;
  l.token = token;
  l.logprob = logprob;
  return l;
}

struct Fixture {
  std::pair<rt::Sender<Response>, rt::Receiver<Response>> ch = rt::channel<Response>(4);
  SharedGroup group{SequenceGroup(1, false, true)};

  std::unique_ptr<Sequence> make(std::vector<uint32_t> prompt, std::optional<std::size_t> max_len = {},
                                 std::vector<uint32_t> stop_tokens = {},
                                 std::vector<std::string> stop_strings = {},
                                 std::unique_ptr<ToolCallState> tools = nullptr) {
    SequenceParams p;
    p.tokens = std::move(prompt);
    p.layers = 2;
    p.response_sender = ch.first;
    p.stop_tokens = std::move(stop_tokens);
    p.stop_strings = std::move(stop_strings);
    p.max_len = max_len;
    p.tool_call_state = std::move(tools);
    return Sequence::new_waiting(
        std::move(p), unwrap(Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {})),
        group);
  }
};

TEST(Sequence, NewSequenceIsWaiting) {
  Fixture f;
  auto s = f.make({1, 2, 3});
  EXPECT_TRUE(s->is_waiting());
  EXPECT_FALSE(s->is_running());
  EXPECT_FALSE(s->is_prompt());
  EXPECT_FALSE(s->is_completion());
  EXPECT_FALSE(s->is_finished_paged_attn());
  EXPECT_EQ(s->getstate().tag(), 11);
  EXPECT_EQ(s->prompt_len, 3u);
  EXPECT_EQ(s->len(), 3u);
  EXPECT_EQ(s->layer_cache.size(), 2u);
  EXPECT_FALSE(s->xlora_cache);
}

TEST(Sequence, StatePredicatesByTag) {
  using K = SequenceState::Kind;
  struct Case {
    SequenceState state;
    bool running, prompt, completion, finished_paged;
  };
  const std::vector<Case> cases = {
      {SequenceState::of(K::Prompt), true, true, false, false},
      {SequenceState::of(K::Completion), true, false, true, false},
      {SequenceState::of(K::PrefillPrompt), false, true, false, false},
      {SequenceState::of(K::Failed), false, false, false, true},
      {SequenceState::of(K::Abandoned), false, false, false, true},
      {SequenceState::of(K::Unschedulable), false, false, false, true},
      {SequenceState::finished(StopReason::max_length(4)), false, false, false, true},
  };
  Fixture f;
  auto s = f.make({1});
  for (const auto& c : cases) {
    s->set_state(c.state);
    EXPECT_EQ(s->is_running(), c.running) << int(c.state.tag());
    EXPECT_EQ(s->is_prompt(), c.prompt) << int(c.state.tag());
    EXPECT_EQ(s->is_completion(), c.completion) << int(c.state.tag());
    EXPECT_EQ(s->is_finished_paged_attn(), c.finished_paged) << int(c.state.tag());
  }
  EXPECT_EQ(SequenceState::finished(StopReason::stop_string(0, 0)).tag(), 4);
}

TEST(Sequence, StopDecisionsInTheirOrder) {
  Fixture f;
  const std::optional<std::vector<uint32_t>> eos = std::vector<uint32_t>{2};
  {
    // max_len 1: the first judged token already reaches the limit.
    auto s = f.make({5, 6, 7}, 1);
    EXPECT_EQ(s->is_done(9, eos, 100), StopReason::max_length(1));
  }
  {
    // End of sequence wins over the same id as a stop token.
    auto s = f.make({5}, {}, {2, 3});
    EXPECT_EQ(s->is_done(2, eos, 100), StopReason::eos());
    EXPECT_EQ(s->is_done(3, eos, 100), StopReason::stop_token(3));
    EXPECT_EQ(s->is_done(4, eos, 100), std::nullopt);
  }
  {
    // A recorded cancellation wins over every later rule.
    auto s = f.make({5}, 1, {3});
    s->set_state(SequenceState::finished(StopReason::canceled()));
    EXPECT_EQ(s->is_done(3, eos, 100), StopReason::canceled());
  }
  {
    // Model length: generated tokens (not counting the judged one).
    auto s = f.make({5});
    s->add_token(lp(7), bytes_of("a"), std::nullopt);
    s->add_token(lp(7), bytes_of("a"), std::nullopt);
    EXPECT_EQ(s->is_done(7, eos, 2), StopReason::model_max_length(2));
    EXPECT_EQ(s->is_done(7, eos, 3), std::nullopt);
  }
}

TEST(Sequence, StopStringSpanningSeveralTokensIsFoundAtItsFirstByte) {
  Fixture f;
  auto s = f.make({1}, {}, {}, {"ab", "b"});
  for (auto piece : {"x", "a"}) {
    s->add_token(lp(10), bytes_of(piece), s->is_done(10, {}, 100));
    EXPECT_EQ(s->stop_reason, std::nullopt);
  }
  // "b" completes both stop strings; the first in list order wins, found once
  // its bytes are in.
  s->add_token(lp(11), bytes_of("b"), s->is_done(11, {}, 100));
  EXPECT_EQ(s->stop_reason, std::nullopt);
  EXPECT_EQ(s->is_done(12, {}, 100), StopReason::stop_string(0, 1));
  EXPECT_EQ(to_string(StopReason::stop_string(0, 1)), "stop");
}

std::optional<std::vector<Tool>> one_tool(std::string name) {
  Tool t;
  t.function.name = std::move(name);
  return std::vector<Tool>{t};
}

TEST(Sequence, CallRequiredToolChoiceBlocksEndTokensButNotLength) {
  Fixture f;
  auto tools = std::make_unique<ToolCallState>(
      unwrap(ToolCallState::create(ToolChoice{ToolChoice::Required{}}, one_tool("f"), ToolCallFormat::Qwen)));
  auto* state = tools.get();
  auto s = f.make({1}, 5, {3}, {"zz"}, std::move(tools));
  const std::optional<std::vector<uint32_t>> eos = std::vector<uint32_t>{2};
  EXPECT_EQ(s->is_done(2, eos, 100), std::nullopt);
  EXPECT_EQ(s->is_done(3, eos, 100), std::nullopt);
  s->add_token(lp(2), bytes_of("zz"), std::nullopt);
  EXPECT_EQ(s->is_done(4, eos, 100), std::nullopt);
  EXPECT_EQ(s->is_done(4, eos, 1), StopReason::model_max_length(1));
  ASSERT_EQ(unwrap(state->complete_if_tool_call(R"({"name":"f","arguments":{}})")).size(), 1u);
  EXPECT_EQ(s->is_done(2, eos, 100), StopReason::eos());
  // The text strategy leaves content to the sequence's own stream.
  EXPECT_EQ(s->get_response_content_delta(), std::nullopt);
}

TEST(Sequence, HarmonyStrategySeesEveryTokenAndSplitsTheText) {
  Fixture f;
  testing::harmony_test_encoding();
  auto s = f.make({1}, {}, {}, {},
                  std::make_unique<ToolCallState>(unwrap(
                      ToolCallState::create(ToolChoice{ToolChoice::Auto{}}, std::nullopt, ToolCallFormat::Harmony))));
  for (uint32_t id : testing::harmony_ids("<|channel|>analysis<|message|>think<|end|>"
                                          "<|start|>assistant<|channel|>final<|message|>Hi"))
    s->add_token(lp(id), {}, std::nullopt);
  EXPECT_EQ(s->get_reasoning_content_delta(), "think");
  EXPECT_EQ(s->get_response_content_delta(), "Hi");
  EXPECT_EQ(s->get_response_content_delta(), std::nullopt);
  EXPECT_EQ(s->get_response_content(), "Hi");
  EXPECT_EQ(s->get_reasoning_content(), "think");
}

TEST(Sequence, EndTokensAddNoText) {
  Fixture f;
  auto s = f.make({1});
  s->add_token(lp(4, -1.0f), bytes_of("hi"), std::nullopt);
  s->add_token(lp(2, -0.25f), bytes_of("</s>"), StopReason::eos());
  EXPECT_EQ(std::string(s->completion_bytes.begin(), s->completion_bytes.end()), "hi");
  EXPECT_EQ(s->tokens, (std::vector<uint32_t>{1, 4, 2}));
  EXPECT_EQ(s->logprobs.size(), 2u);
  EXPECT_FLOAT_EQ(s->cumulative_logprob, -1.25f);
  EXPECT_FLOAT_EQ(s->last_logprob, -0.25f);
  EXPECT_EQ(s->last_completion_bytes_len, 2u);
  EXPECT_EQ(s->stop_reason, StopReason::eos());
}

TEST(Sequence, StreamedDeltasNeverSplitACharacter) {
  Fixture f;
  auto s = f.make({1});
  auto take = [&]() -> std::optional<std::string> {
    auto d = s->peek_delta();
    if (d) s->stream_idx = s->completion_bytes.size();
    return d;
  };
  // "€" is E2 82 AC; the first token ends after two of its bytes.
  s->add_token(lp(1), {' ', 'H', 'i', ' ', 0xE2, 0x82}, std::nullopt);
  EXPECT_EQ(take(), std::nullopt);  // withheld
  s->add_token(lp(2), {0xAC}, std::nullopt);
  EXPECT_EQ(take(), "Hi \xE2\x82\xAC");  // leading space of the first delta dropped
  s->add_token(lp(3), bytes_of(" world"), std::nullopt);
  EXPECT_EQ(take(), " world");  // a later delta keeps its space
  // A four-byte character over three tokens.
  s->add_token(lp(4), {0xF0, 0x9F}, std::nullopt);
  EXPECT_EQ(take(), std::nullopt);
  s->add_token(lp(5), {0x98}, std::nullopt);
  EXPECT_EQ(take(), std::nullopt);
  s->add_token(lp(6), {0x80}, std::nullopt);
  EXPECT_EQ(take(), "\xF0\x9F\x98\x80");
}

TEST(Sequence, FailedStateLowersTheGroupsExpectedChoices) {
  Fixture f;
  auto s = f.make({1});
  s->set_state(SequenceState::of(SequenceState::Kind::Failed));
  EXPECT_EQ(s->get_mut_group()->n_choices, 0u);
  s->set_state(SequenceState::of(SequenceState::Kind::Failed));
  EXPECT_EQ(s->get_mut_group()->n_choices, 0u);
}

TEST(Sequence, LengthFollowsPrefillUntilTheNextToken) {
  Fixture f;
  auto s = f.make({1, 2});
  s = Sequence::prefill_v2_normal(std::move(s), {nullptr, nullptr},
                                  std::vector<uint32_t>(10, 7), 4);
  EXPECT_EQ(s->len(), 10u);
  EXPECT_EQ(s->getstate().tag(), 13);
  EXPECT_EQ(s->cached_prefix_len, 4u);
  EXPECT_EQ(s->token_offset, 4u);
  s->add_token(lp(3), bytes_of("x"), std::nullopt);
  EXPECT_EQ(s->len(), 3u);
  // With a cached key tensor, the cached positions plus one.
  s->layer_cache[0] = KvPair{testing::row(std::vector<float>(1 * 1 * 5 * 1, 0.0f)),
                             testing::row({0.0f})};
  s->layer_cache[0]->first = unwrap(s->layer_cache[0]->first.reshape(tessra_core::Shape{1, 1, 5, 1}));
  EXPECT_EQ(s->len(), 6u);
}

TEST(Sequence, ReplacingTokensReallocatesSlots) {
  Fixture f;
  auto s = f.make({1, 2});
  s->id = 9;
  s->staged_draft_tokens = {4};
  s->cached_prefix_len = 2;
  // Block size 2: the old two tokens hold one block, the new five need three.
  auto locked = std::make_shared<LockedKVCacheManager>(KVCacheManager(8, 2, false, {0}));
  ASSERT_TRUE(locked->manager.allocate_slots(9, 2, {}));
  s->set_toks_and_reallocate({1, 2, 3, 4, 5}, locked.get());
  EXPECT_EQ(s->prompt_len, 5u);
  EXPECT_TRUE(s->staged_draft_tokens.empty());
  EXPECT_EQ(s->cached_prefix_len, 0u);
  EXPECT_EQ(s->mm_change_count, 1u);
  ASSERT_TRUE(locked->manager.req_to_blocks.contains(9));
  EXPECT_EQ(locked->manager.req_to_blocks.at(9).blocks.size(), 3u);
  EXPECT_EQ(locked->manager.block_pool().num_free_blocks(), 7u - 3u);
}

TEST(Sequence, ReplacingTokensWithoutRoomOnlyWarns) {
  Fixture f;
  auto s = f.make({1, 2});
  s->id = 9;
  auto locked = std::make_shared<LockedKVCacheManager>(KVCacheManager(2, 2, false, {0}));
  s->set_toks_and_reallocate({1, 2, 3, 4, 5}, locked.get());  // needs 3 blocks, 1 exists
  EXPECT_EQ(s->prompt_len, 5u);
  EXPECT_FALSE(locked->manager.req_to_blocks.contains(9));
}

TEST(Sequence, ReasoningParserTakesOverTheContentGetters) {
  Fixture f;
  auto s = f.make({1});
  EXPECT_EQ(s->get_response_content_delta(), std::nullopt);
  s->enable_reasoning(std::make_unique<TagReasoningContext>(
      TagReasoningContext::with_tags("<think>", "</think>")));
  EXPECT_TRUE(s->reasoning_enabled);
  s->add_token(lp(1), bytes_of("<think>plan</think>Hi"), std::nullopt);
  s->add_token(lp(2), bytes_of("</s>"), StopReason::eos());  // never reaches the parser
  EXPECT_EQ(s->get_reasoning_content_delta(), "plan");
  EXPECT_EQ(s->get_response_content_delta(), "Hi");
  EXPECT_EQ(s->get_response_content(), "Hi");
}

// ---- group ----

TEST(SequenceGroup, UsageRatesAndTotals) {
  SequenceGroup g(1, false, true);
  Usage u = g.get_usage();
  EXPECT_EQ(u.avg_tok_per_sec, 0.0f);
  EXPECT_EQ(u.total_time_sec, 0.0f);
  g.total_prompt_toks = 10;
  g.total_toks = 30;
  g.total_completion_time_ms = 2000;
  g.total_prompt_time_ms = 500;
  g.total_time_ms = 2500;
  u = g.get_usage();
  EXPECT_EQ(u.completion_tokens, 20u);
  EXPECT_FLOAT_EQ(u.avg_compl_tok_per_sec, 10.0f);
  EXPECT_FLOAT_EQ(u.avg_prompt_tok_per_sec, 20.0f);
  EXPECT_FLOAT_EQ(u.avg_tok_per_sec, 12.0f);
  EXPECT_FLOAT_EQ(u.total_time_sec, 2.5f);
  g.total_toks = 5;  // fewer than the prompt: no completion tokens
  EXPECT_EQ(g.get_usage().completion_tokens, 0u);
}

TEST(SequenceGroup, BestOfKeepsTheHighestScoresStably) {
  SequenceGroup g(3, false, false, 2);
  for (auto [score, text] : {std::pair{-1.5f, "a"}, {-0.2f, "b"}, {-3.0f, "c"}})
    g.completion_choices.push_back({score, CompletionChoice{"stop", 0, text, {}}});
  auto best = g.get_completion_choices();
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].text, "b");
  EXPECT_EQ(best[1].text, "a");
  g.completion_choices.push_back({-0.2f, CompletionChoice{"stop", 0, "d", {}}});
  best = g.get_completion_choices();
  EXPECT_EQ(best[0].text, "b");  // equal scores keep insertion order
  EXPECT_EQ(best[1].text, "d");
  g.best_of.reset();
  EXPECT_EQ(g.get_completion_choices().size(), 4u);
}

TEST(SequenceGroup, ChoicesGoIntoTheGroupWithTimes) {
  Fixture f;
  auto s = f.make({1, 2});
  s->prefix = "Q: ";
  s->add_token(lp(3, -0.5f), bytes_of("x"), std::nullopt);
  s->completion_time_ms = 100;
  s->add_completion_choice_to_group(CompletionChoice{"stop", 0, "abc", {}});
  {
    auto g = s->get_mut_group();
    ASSERT_EQ(g->completion_choices.size(), 1u);
    EXPECT_EQ(g->completion_choices[0].second.text, "Q: abc");
    EXPECT_FLOAT_EQ(g->completion_choices[0].first, -0.5f);
    EXPECT_EQ(g->total_toks, 3u);
    EXPECT_EQ(g->total_prompt_toks, 2u);
    EXPECT_EQ(g->total_completion_time_ms, 100u);
    g->total_toks = 0;
  }
  // An image choice leaves the totals alone.
  s->add_image_choice_to_group(ImageChoice{"u", {}});
  EXPECT_EQ(s->get_mut_group()->total_toks, 0u);
  EXPECT_EQ(s->get_mut_group()->image_choices.size(), 1u);
}

TEST(SequenceGroup, SortAscendingIds) {
  Fixture f;
  std::deque<std::unique_ptr<Sequence>> q;
  for (std::size_t id : {7u, 3u, 5u}) {
    q.push_back(f.make({1}));
    q.back()->id = id;
  }
  sort_ascending_ids(q);
  EXPECT_EQ(q[0]->id, 3u);
  EXPECT_EQ(q[1]->id, 5u);
  EXPECT_EQ(q[2]->id, 7u);
}

}  // namespace
}  // namespace corrin_core
