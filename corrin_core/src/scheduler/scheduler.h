// The scheduler interface through which the engine decides, pass by pass,
// which sequences run next, and its settings.
//
// Every engine owns one scheduler, shared and behind one lock that the engine
// thread holds for every call, so a scheduler's own code is single-threaded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kv_cache/locked.h"
#include "sequence/sequence.h"

namespace corrin_core {

// The block hash of the paged cache: a chained 64-bit hash of one full block.
using BlockHash = uint64_t;

// The paged KV cache manager (paged attention only); opaque here.
class KVCacheManager;

// The engine statistics the schedulers write: the interval logger's shared
// cells for the running and waiting gauges and the paged prefix-hit counter.
// Absent cells are not written.
struct SchedulerCounters {
  std::shared_ptr<std::atomic<std::size_t>> num_running;
  std::shared_ptr<std::atomic<std::size_t>> num_waiting;
  std::shared_ptr<std::atomic<std::size_t>> prefix_cache_hits;

  // Three fresh cells at zero.
  static SchedulerCounters new_() {
    return {std::make_shared<std::atomic<std::size_t>>(0),
            std::make_shared<std::atomic<std::size_t>>(0),
            std::make_shared<std::atomic<std::size_t>>(0)};
  }
};

// Decides how much of a block-level prefix hit a hybrid model can reuse;
// only the paged scheduler asks it.
class PagedPrefixCacheValidator {
 public:
  virtual ~PagedPrefixCacheValidator() = default;
  virtual std::size_t validate_prefix_cache_hit(Sequence& seq,
                                                std::span<const BlockHash> block_hashes,
                                                std::size_t prefix_hit_tokens,
                                                std::size_t block_size) const = 0;
};

// At most n sequences run at once (n > 0).
struct SchedulingMethod {
  struct Fixed {
    std::size_t n = 1;
  };
  std::variant<Fixed> value;

  static SchedulingMethod fixed(std::size_t n) { return {Fixed{n}}; }
  std::size_t max_running() const { return std::get<Fixed>(value).n; }
};

// The default scheduler's step: both lists point into its running list, keep
// its order, and stay valid until the next call on the scheduler.
struct DefaultSchedulerOutput {
  std::vector<Sequence*> completion;
  std::vector<Sequence*> prompt;
};

// The paged scheduler's variant joins this list together with that scheduler.
struct SchedulerOutput {
  std::variant<DefaultSchedulerOutput> value;

  const DefaultSchedulerOutput* default_output() const {
    return std::get_if<DefaultSchedulerOutput>(&value);
  }
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual SchedulerOutput schedule(const SchedulerCounters& logger,
                                   const PagedPrefixCacheValidator* validator) = 0;
  virtual std::size_t waiting_len() const = 0;
  virtual std::size_t running_len() const = 0;
  virtual void add_seq(std::unique_ptr<Sequence> seq) = 0;
  virtual void free_finished_sequence_groups() = 0;
  virtual std::vector<std::size_t> get_finished_recurrent_indices() const = 0;
  virtual std::optional<std::size_t> block_size() const = 0;
  virtual std::shared_ptr<Locked<KVCacheManager>> kv_cache_manager() const = 0;
  virtual void set_prefix_caching_enabled(bool enabled) = 0;
};

using SharedScheduler = SharedLocked<Scheduler>;

}  // namespace corrin_core
