// Dispatch-and-join cost of the barrier pool with an empty job, with workers
// still spinning and after they have parked, and the work-stealing pool's
// parallel_for of the same empty job for reference.
//
// Every pool here has as many threads as the machine has logical CPUs (the
// dispatching thread counts as one), so on an 8-CPU machine 7 workers + caller.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/thread_pool.h"
#include "tessra_core/thread_placement.h"

namespace {

using tessra_core::BarrierPool;
using tessra_core::ThreadPool;

size_t machine_threads() { return std::max<size_t>(tessra_core::logical_cpu_count(), 1); }

void empty_job(size_t, size_t) {}

// Runs `dispatch` once per iteration, timing each call, and reports the median
// and 99th percentile besides the mean: on a shared machine a worker that lost
// its CPU for a scheduler time slice skews the mean by orders of magnitude.
template <class Dispatch>
void timed_loop(benchmark::State& state, Dispatch&& dispatch) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    dispatch();
    const auto end = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}

// Back-to-back dispatches: the workers are still in their spin phase when the
// next job arrives, so no wake-up system call is needed.
void BM_BarrierDispatchSpinning(benchmark::State& state) {
  BarrierPool pool(machine_threads() - 1, tessra_core::kDefaultSpinLimit);
  const auto n = static_cast<size_t>(state.range(0));
  timed_loop(state, [&] { pool.execute_chunked(n, empty_job); });
  state.counters["threads"] = static_cast<double>(pool.num_workers() + 1);
}
BENCHMARK(BM_BarrierDispatchSpinning)->Arg(8)->Arg(512)->UseRealTime();

// Spin limit 0: the workers park as soon as a job is done, so every dispatch
// wakes each of them through the futex.
void BM_BarrierDispatchParked(benchmark::State& state) {
  BarrierPool pool(machine_threads() - 1, 0);
  const auto n = static_cast<size_t>(state.range(0));
  timed_loop(state, [&] { pool.execute_chunked(n, empty_job); });
  state.counters["threads"] = static_cast<double>(pool.num_workers() + 1);
}
BENCHMARK(BM_BarrierDispatchParked)->Arg(8)->Arg(512)->UseRealTime();

// Default spin limit, but the caller sleeps past the workers' spin phase before
// each dispatch; only the dispatch itself is timed.
void BM_BarrierDispatchAfterSpinPhase(benchmark::State& state) {
  BarrierPool pool(machine_threads() - 1, tessra_core::kDefaultSpinLimit);
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    pool.execute_chunked(n, empty_job);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_BarrierDispatchAfterSpinPhase)->Arg(8)->UseManualTime()->Iterations(200);

// The work-stealing pool's loop over the same empty job, back to back.
void BM_ThreadPoolParallelFor(benchmark::State& state) {
  ThreadPool pool(machine_threads());
  const auto n = static_cast<size_t>(state.range(0));
  timed_loop(state, [&] { pool.parallel_for(n, empty_job); });
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_ThreadPoolParallelFor)->Arg(8)->Arg(512)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
