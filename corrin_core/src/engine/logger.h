// The engine's throughput report: shared relaxed counters (those of the
// engine's EngineCounters) and a detached thread that, once the engine has
// switched reporting on, writes one line per interval.
//
// Log target: "corrin_core::engine::logger".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "tessra_core/error.h"

namespace corrin_core::engine {

using SharedCount = std::shared_ptr<std::atomic<std::size_t>>;

class IntervalLogger {
 public:
  // Starts the reporting thread; fails with "failed to spawn thread".
  [[nodiscard]] static Result<std::shared_ptr<IntervalLogger>> create(
      std::chrono::nanoseconds interval,
      std::optional<std::pair<SharedCount, SharedCount>> encoder_cache_counters);

  // The cells the engine writes (shared with the reporting thread).
  const EngineCounters& counters() const { return counters_; }

  void reset() const;
  void enable() const { counters_.enabled->store(true, std::memory_order_relaxed); }
  void add_tokens_processed(std::size_t n) const {
    counters_.tokens_processed->fetch_add(n, std::memory_order_relaxed);
  }
  void add_prefix_cache_hit() const {
    counters_.scheduler.prefix_cache_hits->fetch_add(1, std::memory_order_relaxed);
  }
  void add_new_sequence() const {
    counters_.total_new_seqs->fetch_add(1, std::memory_order_relaxed);
  }
  void set_num_running(std::size_t n) const {
    counters_.scheduler.num_running->store(n, std::memory_order_relaxed);
  }
  void set_num_waiting(std::size_t n) const {
    counters_.scheduler.num_waiting->store(n, std::memory_order_relaxed);
  }

  // One tick of the reporting loop: the line to write, or nothing. Takes the
  // processed-token count (set to zero) whenever reporting is on.
  std::optional<std::string> tick(double interval_secs) const;

 private:
  IntervalLogger() = default;
  EngineCounters counters_;
  std::optional<std::pair<SharedCount, SharedCount>> encoder_;
};

}  // namespace corrin_core::engine
