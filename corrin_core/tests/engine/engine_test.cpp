#include "engine/engine.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "gguf/gguf.h"
#include "scheduler/default_scheduler.h"

namespace corrin_core::engine_test {
namespace {

using corrin_test::unwrap;


// ---- answering ----

TEST(EngineTest, StreamedChatArrivesInChunksAndEndsWithUsage) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab", /*streaming=*/true);
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);

  ASSERT_GE(a.responses.size(), 2u) << "one chunk per token expected";
  EXPECT_EQ(a.streamed_text(), "ab a");
  const auto* last = a.last_as<response::Chunk>();
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->chunk.choices.size(), 1u);
  EXPECT_EQ(last->chunk.choices[0].finish_reason, "stop");
  ASSERT_TRUE(last->chunk.usage.has_value());
  // Prompt "ab\n" is two tokens; the answer is three tokens and the end token.
  EXPECT_EQ(last->chunk.usage->prompt_tokens, 2u);
  EXPECT_EQ(last->chunk.usage->completion_tokens, 4u);
  EXPECT_EQ(last->chunk.usage->total_tokens, 6u);
  EXPECT_FLOAT_EQ(last->chunk.usage->total_time_sec,
                  last->chunk.usage->total_prompt_time_sec +
                      last->chunk.usage->total_completion_time_sec);
  EXPECT_EQ(last->chunk.model, "fake-model");
}

TEST(EngineTest, PlainChatGetsOneFinalAnswer) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);
  ASSERT_EQ(a.responses.size(), 1u);
  const auto* done = a.last_as<response::Done>();
  ASSERT_NE(done, nullptr) << error_text_of(a.last());
  ASSERT_EQ(done->response.choices.size(), 1u);
  EXPECT_EQ(done->response.choices[0].message.content, "ab a");
  EXPECT_EQ(done->response.choices[0].finish_reason, "stop");
  EXPECT_EQ(done->response.usage.prompt_tokens, 2u);
}

TEST(EngineTest, SeveralChoicesOfOneRequestShareOneAnswer) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  req->sampling_params.n_choices = 3;
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);
  const auto* done = a.last_as<response::Done>();
  ASSERT_NE(done, nullptr) << error_text_of(a.last());
  ASSERT_EQ(done->response.choices.size(), 3u);
  std::set<std::size_t> indexes;
  for (const auto& c : done->response.choices) indexes.insert(c.index);
  EXPECT_EQ(indexes, (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(h.engine->next_sequence_id(), 3u) << "consecutive ids, one per choice";
}

TEST(EngineTest, RequestsQueuedTogetherRunInOneBatchAndAreAllAnswered) {
  EngineHarness h(8, /*start=*/false);
  std::vector<rt::Receiver<Response>> answers;
  for (const char* text : {"ba", "ca", "cb"}) {
    auto [req, rx] = h.chat(text);
    h.send(std::move(req));
    answers.push_back(std::move(rx));
  }
  h.start();
  for (auto& rx : answers) {
    Answer a = EngineHarness::collect(rx);
    const auto* done = a.last_as<response::Done>();
    ASSERT_NE(done, nullptr) << error_text_of(a.last());
    EXPECT_EQ(done->response.choices.at(0).message.content, "ab a");
  }
  EXPECT_EQ(h.model->largest_prompt_batch.load(), 3u);
}

TEST(EngineTest, ARequestArrivingWhileAnotherRunsIsServedToo) {
  EngineHarness h;
  auto gate = std::make_shared<Gate>();
  h.model->hold_first_step = gate;
  auto [first, rx1] = h.chat("ab");
  h.send(std::move(first));
  auto [second, rx2] = h.chat("ba", /*streaming=*/true);
  h.send(std::move(second));
  gate->open();
  EXPECT_NE(EngineHarness::collect(rx1).last_as<response::Done>(), nullptr);
  EXPECT_EQ(EngineHarness::collect(rx2).streamed_text(), "ab a");
}

TEST(EngineTest, AMaximumOfNewTokensEndsTheAnswerWithLength) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  req->sampling_params.max_len = 2;
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);
  const auto* done = a.last_as<response::Done>();
  ASSERT_NE(done, nullptr) << error_text_of(a.last());
  EXPECT_EQ(done->response.choices.at(0).finish_reason, "length");
  EXPECT_EQ(done->response.choices.at(0).message.content, "ab ");
}

TEST(EngineTest, ARequestWhoseFirstTokenFinishesItIsNotDecodedFurther) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab", /*streaming=*/true);
  req->sampling_params.max_len = 1;
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);
  EXPECT_EQ(a.streamed_text(), "ab");
  // The engine is still consistent: another request is answered in full.
  auto [next, rx2] = h.chat("ab");
  h.send(std::move(next));
  Answer answer = EngineHarness::collect(rx2);
  const auto* done = answer.last_as<response::Done>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.choices.at(0).message.content, "ab a");
}

// ---- refusals ----





// ---- failures ----

TEST(EngineTest, AFailedStepAnswersItsClientsWithAModelErrorAndTheEngineGoesOn) {
  EngineHarness h;
  h.model->failing_steps = 1;
  auto [req, rx] = h.chat("ab");
  req->sampling_params.n_choices = 2;
  h.send(std::move(req));
  for (int i = 0; i < 2; ++i) {
    auto r = rx.recv_for(std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value());
    const auto* err = std::get_if<response::ModelError>(&r->value);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "the model broke");
    ASSERT_EQ(err->partial.choices.size(), 2u) << "both error choices are in before the first send";
    EXPECT_EQ(err->partial.choices[0].finish_reason, "error");
    EXPECT_EQ(err->partial.model, "fake-model");
  }
  auto [next, rx2] = h.chat("ab");
  h.send(std::move(next));
  EXPECT_NE(EngineHarness::collect(rx2).last_as<response::Done>(), nullptr);
}

// ---- releasing ----

TEST(EngineTest, FinishedSequencesLeaveTheScheduler) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  req->sampling_params.n_choices = 2;
  h.send(std::move(req));
  EngineHarness::collect(rx);
  // A tokenization reply comes from the dispatch of a later iteration, after
  // the iteration of the last step released what finished.
  auto [ttx, trx] = rt::channel<Result<std::vector<uint32_t>>>(1);
  TokenizationRequest t;
  t.text = std::string("ab");
  t.response = ttx;
  ASSERT_TRUE(h.requests.send(Request{std::move(t)}).has_value());
  auto ids = trx.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(unwrap(std::move(*ids)), (std::vector<uint32_t>{4}));
  auto s = h.engine->scheduler()->lock_spin();
  EXPECT_EQ(s->waiting_len(), 0u);
  EXPECT_EQ(s->running_len(), 0u);
}

TEST(BookStepTimeTest, SplitsAPromptStepIntoPromptAndCarriedCompletionTime) {
  auto [tx, rx] = rt::channel<Response>(4);
  SharedGroup group(SequenceGroup(1, false, true));
  SequenceParams p;
  p.tokens = {1, 2, 3};
  p.layers = 1;
  p.response_sender = tx;
  auto seq = Sequence::new_waiting(
      std::move(p), unwrap(Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {})),
      group);
  seq->step_started = std::chrono::steady_clock::now();
  seq->step_kind = StepKind::Prompt;
  seq->prompt_step_completion_ms = 3;
  book_step_time(*seq, true, 10);
  EXPECT_EQ(seq->prompt_time_ms, u128{7});
  EXPECT_EQ(seq->completion_time_ms, u128{3});
  EXPECT_EQ(seq->prompt_step_completion_ms, u128{0});
  EXPECT_FALSE(seq->step_started.has_value());
  EXPECT_EQ(seq->step_kind, StepKind::None);

  book_step_time(*seq, false, 5);
  EXPECT_EQ(seq->completion_time_ms, u128{8});
  EXPECT_EQ(group.lock()->total_time_ms, u128{15});

  // A carried time longer than the step leaves no prompt time.
  seq->prompt_step_completion_ms = 20;
  book_step_time(*seq, true, 4);
  EXPECT_EQ(seq->prompt_time_ms, u128{7});
  EXPECT_EQ(seq->completion_time_ms, u128{28});
}

// ---- other requests ----


// ---- sleeping, waking, stopping ----

TEST(IdleWaitTest, EndsOnANotificationOrARequest) {
  EngineHarness h(8, /*start=*/false);
  h.engine->work_notify().notify_one();
  EXPECT_EQ(h.engine->idle_wait().kind, IdleWaitOutcome::Kind::Notified);

  ASSERT_TRUE(h.requests.send(Request{Request::TerminateAllSeqsNextStep{}}).has_value());
  IdleWaitOutcome o = h.engine->idle_wait();
  ASSERT_EQ(o.kind, IdleWaitOutcome::Kind::Received);
  ASSERT_TRUE(o.request.has_value());
  EXPECT_TRUE(std::holds_alternative<Request::TerminateAllSeqsNextStep>(o.request->value));
}

TEST(IdleWaitTest, SleepsUntilARequestArrives) {
  EngineHarness h(8, /*start=*/false);
  std::optional<IdleWaitOutcome> outcome;
  std::thread waiter([&] { outcome = h.engine->idle_wait(); });
  // The waiter holds nothing but the wait; a request from here wakes it.
  ASSERT_TRUE(h.requests.send(Request{Request::Terminate{}}).has_value());
  waiter.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, IdleWaitOutcome::Kind::Received);
}

TEST(IdleWaitTest, ARequestAndANotificationBothReadyEachWinSometimes) {
  EngineHarness h(8, /*start=*/false);
  int received = 0, notified = 0;
  for (int i = 0; i < 64; ++i) {
    h.engine->work_notify().notify_one();
    ASSERT_TRUE(h.requests.send(Request{Request::TerminateAllSeqsNextStep{}}).has_value());
    for (int k = 0; k < 2; ++k) {
      if (h.engine->idle_wait().kind == IdleWaitOutcome::Kind::Received)
        ++received;
      else
        ++notified;
    }
  }
  EXPECT_EQ(received, 64);
  EXPECT_EQ(notified, 64);
  TERMINATE_ALL_NEXT_STEP.store(false);
}

TEST(EngineTest, AnIdleEngineDoesNotSpin) {
  EngineHarness h;
  auto tokenize = [&] {
    auto [ttx, trx] = rt::channel<Result<std::vector<uint32_t>>>(1);
    TokenizationRequest t;
    t.text = std::string("a");
    t.response = ttx;
    ASSERT_TRUE(h.requests.send(Request{std::move(t)}).has_value());
    ASSERT_TRUE(trx.recv_for(std::chrono::seconds(60)).has_value());
  };
  tokenize();
  const uint64_t before = h.engine->loop_iterations();
  for (int i = 0; i < 10; ++i) tokenize();
  // At most one iteration per request handled (plus one in flight at either
  // end): between requests the loop sleeps; a busy loop would count far more.
  EXPECT_LE(h.engine->loop_iterations() - before, 12u);
}

TEST(EngineTest, TheStopRequestEndsTheLoop) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  EngineHarness::collect(rx);
  ASSERT_TRUE(h.requests.send(Request{Request::Terminate{}}).has_value());
  h.loop.join();  // returns only when run() has ended
  SUCCEED();
}

TEST(EngineTest, ATerminateInstructionEndsTheLoop) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  EngineHarness::collect(rx);
  const std::size_t key = h.engine->next_sequence_id();
  {
    auto& instr = ENGINE_INSTRUCTIONS();
    std::lock_guard lock(instr.mutex);
    instr.map[key] = EngineInstruction::Terminate;
  }
  h.engine->work_notify().notify_one();
  h.loop.join();
  {
    auto& instr = ENGINE_INSTRUCTIONS();
    std::lock_guard lock(instr.mutex);
    instr.map.erase(key);
  }
}

TEST(EngineTest, AnEmptyInstructionEntryDoesNotStopTheEngine) {
  EngineHarness h;
  {
    auto& instr = ENGINE_INSTRUCTIONS();
    std::lock_guard lock(instr.mutex);
    instr.map[0] = std::nullopt;
  }
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  EXPECT_NE(EngineHarness::collect(rx).last_as<response::Done>(), nullptr);
  auto& instr = ENGINE_INSTRUCTIONS();
  std::lock_guard lock(instr.mutex);
  instr.map.erase(0);
}

// ---- construction ----

TEST(EngineCreateTest, EffectiveCacheSwitches) {
  struct Case {
    const char* name;
    bool kv_disabled, prefix_disabled;
    std::size_t entries;
    bool want_kv_disabled, want_prefix_disabled;
  };
  for (const Case& c : std::vector<Case>{{"all on", false, false, 16, false, false},
                                         {"no entries", false, false, 0, false, true},
                                         {"prefix off", false, true, 16, false, true},
                                         {"kv off", true, false, 16, true, true}}) {
    SCOPED_TRACE(c.name);
    EngineHarness h(8, false, [&](EngineParams& p) {
      p.kv_cache_disabled = c.kv_disabled;
      p.prefix_cache_disabled = c.prefix_disabled;
      p.prefix_cache_entries = c.entries;
    });
    EXPECT_EQ(h.engine->kv_cache_disabled(), c.want_kv_disabled);
    EXPECT_EQ(h.engine->prefix_cache_disabled(), c.want_prefix_disabled);
  }
}

TEST(EngineCreateTest, AZeroBatchSizeIsRefused) {
  auto [tx, rx] = rt::channel<Request>(4);
  EngineParams p;
  p.tx = tx;
  p.rx = std::move(rx);
  p.pipeline = std::make_shared<Locked<Pipeline>>(std::make_unique<FakeModel>());
  p.config = SchedulerConfig{SchedulerConfig::DefaultScheduler{SchedulingMethod::fixed(0)}};
  auto e = Engine::create(std::move(p));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "The scheduler's maximum batch size must be at least 1.");
}

TEST(EngineTest, KvCacheOffStillAnswers) {
  EngineHarness h(8, true, [](EngineParams& p) { p.kv_cache_disabled = true; });
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  Answer answer = EngineHarness::collect(rx);
  const auto* done = answer.last_as<response::Done>();
  ASSERT_NE(done, nullptr);
}


TEST(FailureTest, AClientThatLeftIsOnlyWarnedAboutAndOthersAreServed) {
  corrin_test::LogCapture log("corrin_core::engine");
  EngineHarness h;
  auto gate = std::make_shared<Gate>();
  auto reached = std::make_shared<Gate>();
  h.model->hold_first_step = gate;
  h.model->reached_first_step = reached;
  h.model->failing_steps = 1;
  {
    auto [req, rx] = h.chat("ab");
    h.send(std::move(req));
  }  // the requester goes away; the step cannot pass the gate before this
  reached->wait();
  gate->open();
  // Dispatched only after the failed step: its answer comes later still.
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  EXPECT_NE(EngineHarness::collect(rx).last_as<response::Done>(), nullptr);
  EXPECT_TRUE(log.has("warning Failed to send chat model error to client for seq 0: channel "
                      "closed (client likely disconnected)"));
  EXPECT_TRUE(log.has("error prompt step - Model failed with error: the model broke"));
}

TEST(DebugLineTest, EachStepIsLoggedWithItsLengthsWhenDebugging) {
  corrin_test::LogCapture log("corrin_core::engine");
  gguf::set_debug_enabled(true);
  EngineHarness h;
  gguf::set_debug_enabled(false);
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  EngineHarness::collect(rx);
  sync_with(h);
  const std::regex prompt_line(R"(info Prompt\[\d+\] Completion\[\] - [0-9.e+-]+ms\s*)");
  const std::regex completion_line(R"(info Prompt\[\] Completion\[\d+\] - [0-9.e+-]+ms\s*)");
  int prompts = 0, completions = 0;
  for (const auto& line : log.lines()) {
    prompts += std::regex_match(line, prompt_line);
    completions += std::regex_match(line, completion_line);
  }
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(completions, 3);  // " ", "a", then the end token
}


TEST(PrefixCacheTest, AFollowUpTurnResumesFromTheCachedConversation) {
  EngineHarness h;
  auto [first, rx1] = h.chat("ab");
  h.send(std::move(first));
  EngineHarness::collect(rx1);

  // The first turn's tokens (prompt and answer with its end token) start the
  // second turn's prompt.
  auto [second, rx2] = h.chat("ab");
  auto& messages = std::get<RequestMessage::Chat>(second->messages.value).messages;
  messages.push_back(ChatMessage{{"role", std::string("assistant")},
                                 {"content", std::string("ab a<|im_end|>")}});
  h.send(std::move(second));
  Answer a = EngineHarness::collect(rx2);
  const auto* done = a.last_as<response::Done>();
  ASSERT_NE(done, nullptr) << error_text_of(a.last());
  EXPECT_EQ(done->response.choices.at(0).message.content, "ab a");
  EXPECT_EQ(done->response.choices.at(0).finish_reason, "stop");
  EXPECT_EQ(h.engine->counters().scheduler.prefix_cache_hits->load(), 1u);
}

}  // namespace
}  // namespace corrin_core::engine_test
