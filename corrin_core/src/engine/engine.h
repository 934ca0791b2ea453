// The engine of one loaded model: it takes requests from the model's bounded
// channel, turns generation requests into sequences, drives the pipeline step
// by step through the scheduler, reports a failed step to every client of that
// step, and frees finished sequences.
//
// `Engine::run` is the engine's single long-running task; it blocks the
// calling thread (the model's engine thread) until the loop ends. Requests are
// handled strictly one at a time between steps, and two steps of one engine
// never overlap. The pipeline, scheduler, prefix-cache and sequence-counter
// locks are taken by trying and yielding the thread, in the order scheduler,
// pipeline, hybrid cache, prefix cache.
//
// Log targets: "corrin_core::engine" (steps) and
// "corrin_core::engine::add_request" (dispatch and admission).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corrin_core/request.h"
#include "corrin_core/rng.h"
#include "kv_cache/locked.h"
#include "pipeline/pipeline.h"
#include "prefix_cacher/prefix_cacher.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_config.h"
#include "tessra_core/error.h"

namespace corrin_core {

// ---- process-wide instructions ----

enum class EngineInstruction : uint8_t { Terminate };

// Keyed by an engine's next sequence id; a missing key and an empty entry
// both mean "no instruction". Engines only read it.
struct EngineInstructions {
  std::mutex mutex;
  std::unordered_map<std::size_t, std::optional<EngineInstruction>> map;
};
EngineInstructions& ENGINE_INSTRUCTIONS();

// ---- statistics ----

// The shared cells the engine's statistics live in: the scheduler's gauges
// and prefix-hit counter, the processed-token and admitted-sequence counts,
// and the switch the throughput report honours. All relaxed atomics; the
// periodic reporter shares them.
struct EngineCounters {
  SchedulerCounters scheduler = SchedulerCounters::new_();
  std::shared_ptr<std::atomic<std::size_t>> tokens_processed =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> total_new_seqs =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
};

// Books a successful step of `step_ms` whole milliseconds to a sequence: a
// completion step adds it to the completion time; a prompt step splits it
// into the completion time the step carried and the rest, which is prompt
// time. Clears the step's start and phase, then moves the totals into the
// sequence's group.
void book_step_time(Sequence& s, bool prompt_step, u128 step_ms);

using SharedPipeline = SharedLocked<pipeline::Pipeline>;

// The engine's own end of its request channel, locked while it is read.
struct RequestReceiver {
  explicit RequestReceiver(rt::Receiver<Request> r) : rx(std::move(r)) {}
  std::mutex mutex;
  rt::Receiver<Request> rx;
};

// What one idle wait ended with.
struct IdleWaitOutcome {
  enum class Kind : uint8_t { Received, ChannelClosed, Notified };
  Kind kind = Kind::Notified;
  std::optional<Request> request;  // Received only
};

struct EngineParams {
  rt::Sender<Request> tx;
  rt::Receiver<Request> rx;
  SharedPipeline pipeline;
  SchedulerConfig config{SchedulerConfig::DefaultScheduler{SchedulingMethod::fixed(1)}};
  bool kv_cache_disabled = false;
  bool prefix_cache_disabled = false;
  std::size_t prefix_cache_entries = 16;
  bool eos_stop_disabled = false;
  bool throughput_logging = false;
  EngineCounters counters;
};

class Engine {
 public:
  // Reads the pipeline's metadata for the effective cache switches, builds the
  // scheduler and the prefix cache. Shared: the running loop and request
  // handling each hold a reference.
  [[nodiscard]] static Result<std::shared_ptr<Engine>> create(EngineParams params);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The main loop; returns on a Stop request, a closed channel or a
  // Terminate instruction. Call from one thread only.
  void run();

  // One request taken from the channel (never Stop, which the loop consumes).
  void handle_request(Request request);
  // Checks a normal request, prepares its prompt and admits one sequence per
  // choice to the scheduler; refusals go to the request's response channel.
  void add_request(NormalRequest request);
  // Gives finished sequences' recurrent slots back, then drops the finished
  // sequences and their groups. The caller holds the scheduler.
  void free_finished_scheduler_sequences(Scheduler& scheduler);
  // Sleeps until a request arrives, the channel closes, or work is notified;
  // a notification given while nobody waited ends the next wait at once.
  IdleWaitOutcome idle_wait();
  // Offered every request the loop takes; multi-process replication is never
  // in use here, so it sends nothing.
  void replicate_request_to_daemons(const Request* request) const;

  // ---- read access for the engine's owner and tests ----
  const SharedPipeline& pipeline() const { return pipeline_; }
  const SharedScheduler& scheduler() const { return scheduler_; }
  const SharedLocked<PrefixCacheManagerV2>& prefix_cache() const { return prefix_cache_; }
  rt::Notify& work_notify() const { return *work_notify_; }
  const EngineCounters& counters() const { return counters_; }
  bool kv_cache_disabled() const { return kv_cache_disabled_; }
  bool prefix_cache_disabled() const { return prefix_cache_disabled_; }
  // Sequence id the next admitted choice gets.
  std::size_t next_sequence_id() const;
  // Main-loop iterations begun so far.
  uint64_t loop_iterations() const { return iterations_.load(std::memory_order_relaxed); }

 private:
  Engine() = default;

  bool terminate_instructed() const;
  // False when the step failed (already reported).
  bool run_default_step(const DefaultSchedulerOutput& out, const SharedRng& rng,
                        std::vector<std::size_t>& last_completion_ids,
                        std::chrono::steady_clock::time_point run_start);
  void report_step_failure(std::span<Sequence* const> seqs, const Error& e, const char* stage);
  void tokenize_text(TokenizationRequest request);
  void detokenize_text(DetokenizationRequest request);

  rt::Sender<Request> request_tx_;
  std::shared_ptr<RequestReceiver> request_rx_;
  SharedPipeline pipeline_;
  SharedScheduler scheduler_;
  std::shared_ptr<Locked<std::size_t>> next_sequence_id_;
  SharedLocked<PrefixCacheManagerV2> prefix_cache_;
  EngineCounters counters_;
  std::shared_ptr<rt::Notify> work_notify_;
  std::size_t prefix_cache_entries_ = 0;
  bool has_block_manager_ = false;
  bool kv_cache_disabled_ = false;
  bool prefix_cache_disabled_ = true;
  bool debug_logging_ = false;
  bool eos_stop_disabled_ = false;
  bool throughput_logging_ = false;
  std::atomic<uint64_t> iterations_{0};
};

}  // namespace corrin_core
