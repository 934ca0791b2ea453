#include "scheduler/default_scheduler.h"
#include "scheduler/scheduler_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corrin_core/request.h"
#include "kv_cache/cache_fixtures.h"

namespace corrin_core {
namespace {

using K = SequenceState::Kind;

// One sequence of a table: its id, length and state, and optionally a token
// offset and an image list.
struct SeqRow {
  std::size_t id;
  std::size_t len;
  K state = K::Waiting;
  std::size_t token_offset = 0;
  bool images = false;
};

std::vector<std::size_t> ids(const std::vector<Sequence*>& seqs) {
  std::vector<std::size_t> out;
  for (auto* s : seqs) out.push_back(s->id);
  return out;
}

template <class List>
std::vector<std::size_t> ids_of(const List& seqs) {
  std::vector<std::size_t> out;
  for (const auto& s : seqs) out.push_back(s->id);
  return out;
}

struct SchedulerFixture {
  testing::SeqFactory factory;
  SchedulerCounters counters = SchedulerCounters::new_();

  void add(DefaultScheduler& sched, const SeqRow& row) {
    auto s = factory.of_len(row.id, row.len);
    s->set_state(SequenceState::of(row.state));
    s->token_offset = row.token_offset;
    if (row.images) s->multimodal.images = SequenceImages{};
    sched.add_seq(std::move(s));
  }
};

struct ScheduleCase {
  std::string name;
  std::size_t max_running;
  std::vector<SeqRow> running;  // handed to add_seq in a running state
  std::vector<SeqRow> waiting;  // handed to add_seq in order
  std::vector<std::size_t> completion, prompt, still_waiting;
};

TEST(DefaultScheduler, AdmissionAndBatchingByEqualLength) {
  const std::vector<ScheduleCase> cases = {
      {"nothing", 2, {}, {}, {}, {}, {}},
      {"everything waiting is admitted when nothing runs, whatever the limit",
       2, {}, {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}, {}, {1, 2, 3, 4, 5}, {}},
      {"the shortest bucket runs first", 4, {}, {{1, 7}, {2, 3}, {3, 3}}, {}, {2, 3}, {1}},
      {"equal lengths with different token offsets do not batch",
       4, {}, {{1, 6, K::Waiting, 0}, {2, 6, K::Waiting, 2}}, {}, {1}, {2}},
      {"an image prompt and a text prompt do not batch",
       4, {}, {{1, 6, K::Waiting, 0, true}, {2, 6}}, {}, {1}, {2}},
      {"the limit counts the running ones; waiting ones are taken by ascending id",
       2, {{1, 4, K::Completion}}, {{9, 4}, {4, 4}, {6, 4}}, {1}, {4}, {6, 9}},
      {"only running sequences: all of one length decode together",
       4, {{1, 4, K::Completion}, {2, 4, K::Completion}}, {}, {1, 2}, {}, {}},
      {"a bucket of more and longer sequences wins over a lone short one",
       3, {{1, 4, K::Completion}}, {{2, 8}, {3, 8}}, {}, {2, 3}, {1}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerFixture f;
    DefaultScheduler sched(SchedulingMethod::fixed(c.max_running));
    for (const auto& r : c.running) f.add(sched, r);
    for (const auto& w : c.waiting) f.add(sched, w);
    const SchedulerOutput out = sched.schedule(f.counters, nullptr);
    const DefaultSchedulerOutput* d = out.default_output();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ids(d->completion), c.completion);
    EXPECT_EQ(ids(d->prompt), c.prompt);
    EXPECT_EQ(ids_of(sched.waiting()), c.still_waiting);
    for (auto* s : d->prompt) EXPECT_EQ(s->getstate().kind, K::Prompt);
    for (auto* s : d->completion) EXPECT_EQ(s->getstate().kind, K::Completion);
    EXPECT_EQ(f.counters.num_running->load(), sched.running_len());
    EXPECT_EQ(f.counters.num_waiting->load(), c.still_waiting.size());
  }
}

TEST(DefaultScheduler, SentBackSequencesKeepTheirStateAndRiseInPriority) {
  SchedulerFixture f;
  DefaultScheduler sched(SchedulingMethod::fixed(8));
  for (SeqRow r : {SeqRow{1, 7}, SeqRow{2, 3}, SeqRow{3, 3}}) f.add(sched, r);
  auto out = sched.schedule(f.counters, nullptr);
  ASSERT_EQ(sched.waiting().size(), 1u);
  const Sequence& back = *sched.waiting().front();
  EXPECT_EQ(back.id, 1u);
  EXPECT_EQ(back.postponements, 1u);
  EXPECT_EQ(back.getstate().kind, K::Prompt);
  for (auto* s : out.default_output()->prompt) EXPECT_EQ(s->postponements, 0u);

  // The two short ones are decoding now. With the postponed one back beside
  // them, its postponement lifts its bucket (log2 7 + 1) over the pair's
  // (2 log2 3): it runs as a prompt and the pair waits, still decoding.
  for (auto* s : out.default_output()->prompt) s->set_state(SequenceState::of(K::Completion));
  out = sched.schedule(f.counters, nullptr);
  EXPECT_TRUE(out.default_output()->completion.empty());
  EXPECT_EQ(ids(out.default_output()->prompt), (std::vector<std::size_t>{1}));
  EXPECT_EQ(out.default_output()->prompt[0]->postponements, 0u);
  EXPECT_EQ(ids_of(sched.waiting()), (std::vector<std::size_t>{2, 3}));
  for (const auto& s : sched.waiting()) {
    EXPECT_EQ(s->postponements, 1u);
    EXPECT_EQ(s->getstate().kind, K::Completion);
  }
}

TEST(DefaultScheduler, TerminateAllCancelsTheChosenBucket) {
  SchedulerFixture f;
  DefaultScheduler sched(SchedulingMethod::fixed(8));
  for (SeqRow r : {SeqRow{1, 4, K::Completion}, SeqRow{2, 9, K::Completion}, SeqRow{3, 4, K::Completion}})
    f.add(sched, r);
  TERMINATE_ALL_NEXT_STEP.store(true);
  const auto out = sched.schedule(f.counters, nullptr);
  EXPECT_FALSE(TERMINATE_ALL_NEXT_STEP.load());
  EXPECT_EQ(ids(out.default_output()->completion), (std::vector<std::size_t>{1, 3}));
  for (auto* s : out.default_output()->completion) {
    EXPECT_EQ(s->getstate().kind, K::Finished);
    EXPECT_EQ(s->getstate().reason.kind, StopReason::Kind::Canceled);
  }
  ASSERT_EQ(sched.waiting().size(), 1u);
  EXPECT_EQ(sched.waiting().front()->getstate().kind, K::Completion);
}

TEST(DefaultScheduler, TerminateAllWaitsWhileSequencesWait) {
  SchedulerFixture f;
  DefaultScheduler sched(SchedulingMethod::fixed(8));
  f.add(sched, {1, 4, K::Completion});
  f.add(sched, {2, 4});
  TERMINATE_ALL_NEXT_STEP.store(true);
  (void)sched.schedule(f.counters, nullptr);
  EXPECT_TRUE(TERMINATE_ALL_NEXT_STEP.exchange(false));
}

TEST(DefaultScheduler, FreeingFinishedSequences) {
  SchedulerFixture f;
  DefaultScheduler sched(SchedulingMethod::fixed(8));
  for (std::size_t id = 1; id <= 4; ++id) f.add(sched, {id, 4, K::Completion});
  f.add(sched, {9, 4, K::Finished});  // finished before it ever ran: waits
  auto* running = const_cast<RunningList*>(&sched.running());
  (*running)[0]->recurrent_state_idx = 7;
  (*running)[0]->set_state(SequenceState::finished(StopReason::eos()));
  (*running)[2]->set_state(SequenceState::of(K::Failed));  // no slot
  (*running)[3]->recurrent_state_idx = 2;

  EXPECT_EQ(sched.get_finished_recurrent_indices(), (std::vector<std::size_t>{7}));
  EXPECT_EQ(sched.running_len(), 4u);  // nothing removed by asking
  sched.free_finished_sequence_groups();
  EXPECT_EQ(ids_of(sched.running()), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(ids_of(sched.waiting()), (std::vector<std::size_t>{9}));
}

TEST(DefaultScheduler, AddSeqRoutesByRunningState) {
  SchedulerFixture f;
  DefaultScheduler sched(SchedulingMethod::fixed(8));
  f.add(sched, {1, 4, K::Prompt});
  f.add(sched, {2, 4, K::Completion});
  f.add(sched, {3, 4, K::PrefillPrompt});  // a prefix-cache hit is not running yet
  f.add(sched, {4, 4, K::Waiting});
  EXPECT_EQ(ids_of(sched.running()), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(ids_of(sched.waiting()), (std::vector<std::size_t>{3, 4}));
}

TEST(DefaultScheduler, IntoSchedulerGivesAnEmptyDefaultScheduler) {
  auto shared = into_scheduler(SchedulerConfig{SchedulerConfig::DefaultScheduler{SchedulingMethod::fixed(4)}});
  auto sched = shared->lock_spin();
  EXPECT_EQ(sched->waiting_len(), 0u);
  EXPECT_EQ(sched->running_len(), 0u);
  EXPECT_FALSE(sched->block_size());
  EXPECT_EQ(sched->kv_cache_manager(), nullptr);
  auto counters = SchedulerCounters::new_();
  counters.num_running->store(5);
  const auto out = sched->schedule(counters, nullptr);
  EXPECT_TRUE(out.default_output()->prompt.empty());
  EXPECT_EQ(counters.num_running->load(), 0u);
}

}  // namespace
}  // namespace corrin_core
