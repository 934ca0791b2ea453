// The scheduler of every engine without paged attention: admits waiting
// sequences first come, first served up to a fixed number of running ones,
// and groups the running ones into buckets of equal length so that one step
// runs one bucket.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "scheduler/scheduler.h"
#include "sequence/sequence.h"

namespace corrin_core {

// The waiting queue: owns its sequences, front to back.
using FcfsBacker = std::deque<std::unique_ptr<Sequence>>;
using RunningList = std::vector<std::unique_ptr<Sequence>>;

class BucketingManager {
 public:
  virtual ~BucketingManager() = default;
  // The new running list (one bucket) and the waiting queue with the other
  // buckets' sequences pushed at its back.
  virtual std::pair<RunningList, FcfsBacker> bucket_and_waitlist_seqs_waiting(
      RunningList running, FcfsBacker waiting, bool shortest_first) const = 0;
};

// Buckets by (length, image prompt, token offset). With shortest_first the
// shortest bucket runs; otherwise the one with the greatest sum of
// log2(length) + postponements over its sequences. Buckets are met in the
// order their first sequence appears in the running list.
class FixedBucketingManager final : public BucketingManager {
 public:
  std::pair<RunningList, FcfsBacker> bucket_and_waitlist_seqs_waiting(
      RunningList running, FcfsBacker waiting, bool shortest_first) const override;
};

class DefaultScheduler final : public Scheduler {
 public:
  explicit DefaultScheduler(SchedulingMethod method) : method_(method) {}

  SchedulerOutput schedule(const SchedulerCounters& logger,
                           const PagedPrefixCacheValidator* validator) override;
  std::size_t waiting_len() const override { return waiting_.size(); }
  std::size_t running_len() const override { return running_.size(); }
  void add_seq(std::unique_ptr<Sequence> seq) override;
  void free_finished_sequence_groups() override;
  std::vector<std::size_t> get_finished_recurrent_indices() const override;
  std::optional<std::size_t> block_size() const override { return std::nullopt; }
  std::shared_ptr<Locked<KVCacheManager>> kv_cache_manager() const override { return nullptr; }
  void set_prefix_caching_enabled(bool) override {}

  // Read access for the engine and tests, in order.
  const FcfsBacker& waiting() const { return waiting_; }
  const RunningList& running() const { return running_; }

 private:
  FcfsBacker waiting_;
  RunningList running_;
  SchedulingMethod method_;
  FixedBucketingManager bucketing_manager_;
};

}  // namespace corrin_core
