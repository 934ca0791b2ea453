#include "scheduler/default_scheduler.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "corrin_core/request.h"

namespace corrin_core {

namespace {

using State = SequenceState::Kind;

// Sequences run together only with equal length, equal image-prompt flag and
// equal token offset.
struct BucketKey {
  std::size_t len;
  bool image_prompt;
  std::size_t token_offset;
  friend bool operator==(const BucketKey&, const BucketKey&) = default;
};

struct BucketKeyHash {
  std::size_t operator()(const BucketKey& k) const noexcept {
    std::size_t h = std::hash<std::size_t>()(k.len);
    h ^= std::hash<std::size_t>()(k.token_offset) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(k.image_prompt);
  }
};

BucketKey key_of(const Sequence& s) {
  return {s.len(), s.multimodal.images.has_value() && s.is_prompt(), s.token_offset};
}

void store(const std::shared_ptr<std::atomic<std::size_t>>& cell, std::size_t v) {
  if (cell) cell->store(v);
}

}  // namespace

std::pair<RunningList, FcfsBacker> FixedBucketingManager::bucket_and_waitlist_seqs_waiting(
    RunningList running, FcfsBacker waiting, bool shortest_first) const {
  // Buckets in the order their first sequence is met.
  std::vector<BucketKey> keys;
  std::vector<RunningList> buckets;
  std::vector<double> priorities;
  std::unordered_map<BucketKey, std::size_t, BucketKeyHash> index;
  for (auto& seq : running) {
    const BucketKey key = key_of(*seq);
    const double prio = std::log2(static_cast<double>(key.len)) +
                        static_cast<double>(seq->postponements);
    auto [it, fresh] = index.try_emplace(key, keys.size());
    if (fresh) {
      keys.push_back(key);
      buckets.emplace_back();
      priorities.push_back(prio);
    } else if (!shortest_first) {
      priorities[it->second] += prio;
    }
    buckets[it->second].push_back(std::move(seq));
  }

  if (buckets.size() <= 1) {
    RunningList out = buckets.empty() ? RunningList() : std::move(buckets.front());
    for (auto& s : out) s->postponements = 0;
    return {std::move(out), std::move(waiting)};
  }

  std::size_t chosen = 0;
  for (std::size_t i = 1; i < buckets.size(); ++i) {
    if (shortest_first) {
      if (keys[i].len < keys[chosen].len) chosen = i;
    } else if (priorities[i] >= priorities[chosen]) {
      chosen = i;
    }
  }
  RunningList out = std::move(buckets[chosen]);
  for (auto& s : out) s->postponements = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == chosen) continue;
    for (auto& s : buckets[i]) {
      ++s->postponements;
      waiting.push_back(std::move(s));
    }
  }
  return {std::move(out), std::move(waiting)};
}

void DefaultScheduler::add_seq(std::unique_ptr<Sequence> seq) {
  if (seq->is_running())
    running_.push_back(std::move(seq));
  else
    waiting_.push_back(std::move(seq));
}

void DefaultScheduler::free_finished_sequence_groups() {
  std::erase_if(running_, [](const auto& s) { return s->is_finished_paged_attn(); });
}

std::vector<std::size_t> DefaultScheduler::get_finished_recurrent_indices() const {
  std::vector<std::size_t> out;
  for (const auto& s : running_)
    if (s->is_finished_paged_attn() && s->recurrent_state_idx) out.push_back(*s->recurrent_state_idx);
  return out;
}

SchedulerOutput DefaultScheduler::schedule(const SchedulerCounters& logger,
                                           const PagedPrefixCacheValidator*) {
  RunningList running = std::move(running_);
  FcfsBacker waiting = std::move(waiting_);
  running_.clear();
  waiting_.clear();
  std::erase_if(running, [](const auto& s) { return !s->is_running(); });

  DefaultSchedulerOutput out;
  const std::size_t w = waiting.size();
  const std::size_t r = running.size();
  if (w == 0 && r == 0) {
    // Nothing to do.
  } else if (r == 0) {
    for (auto& s : waiting) {
      s->set_state(SequenceState::of(State::Prompt));
      running.push_back(std::move(s));
    }
    waiting.clear();
    std::tie(running_, waiting_) =
        bucketing_manager_.bucket_and_waitlist_seqs_waiting(std::move(running), std::move(waiting), true);
    for (auto& s : running_) out.prompt.push_back(s.get());
  } else if (w == 0) {
    std::tie(running_, waiting_) =
        bucketing_manager_.bucket_and_waitlist_seqs_waiting(std::move(running), std::move(waiting), true);
    if (TERMINATE_ALL_NEXT_STEP.load()) {
      for (auto& s : running_) s->set_state(SequenceState::finished(StopReason::canceled()));
      TERMINATE_ALL_NEXT_STEP.exchange(false);
    }
    for (auto& s : running_) out.completion.push_back(s.get());
  } else {
    sort_ascending_ids(waiting);
    FcfsBacker still_waiting;
    const std::size_t n = method_.max_running();
    for (auto& s : waiting) {
      if (running.size() + 1 <= n) {
        if (s->is_waiting()) s->set_state(SequenceState::of(State::Prompt));
        running.push_back(std::move(s));
      } else {
        still_waiting.push_back(std::move(s));
      }
    }
    std::tie(running_, waiting_) = bucketing_manager_.bucket_and_waitlist_seqs_waiting(
        std::move(running), std::move(still_waiting), false);
    for (auto& s : running_) {
      if (s->is_completion())
        out.completion.push_back(s.get());
      else
        out.prompt.push_back(s.get());
    }
  }
  store(logger.num_running, running_.size());
  store(logger.num_waiting, waiting_.size());
  return SchedulerOutput{std::move(out)};
}

}  // namespace corrin_core
