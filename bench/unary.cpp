// Silu over 16 M f32 elements on the barrier pool, against a STREAM-style
// triad (a = b + s * c) run on the same pool with the same threads and chunk
// length. Both report bytes per second (silu: one read and one write per
// element; triad: two reads and one write), so the ratio says how close the
// unary kernel comes to the memory bandwidth the pool can draw.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "cpu/op.h"

namespace {

using namespace tessra_core;

constexpr std::size_t kN = std::size_t{16} << 20;

std::vector<float> inputs(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 4001) - 2000) / 211.0f;
  return v;
}

void BM_Triad(benchmark::State& state) {
  std::vector<float> a(kN), b = inputs(kN), c = inputs(kN);
  const float s = 1.5f;
  const std::size_t n_chunks = (kN + kParallelChunkLen - 1) / kParallelChunkLen;
  for (auto _ : state) {
    barrier_pool().execute_chunked(n_chunks, [&](std::size_t first, std::size_t last) {
      const std::size_t lo = first * kParallelChunkLen;
      const std::size_t hi = std::min(last * kParallelChunkLen, kN);
      for (std::size_t i = lo; i < hi; ++i) a[i] = b[i] + s * c[i];
    });
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kN * 3 * sizeof(float)));
}
BENCHMARK(BM_Triad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The storage-level call a model makes: dispatch, fresh output, pool chunks.
void BM_SiluStorage(benchmark::State& state) {
  const std::vector<float> in = inputs(kN);
  const CpuStorage s = CpuStorage::from_slice<float>(std::span<const float>(in));
  const Layout l = Layout::contiguous(Shape(std::vector<std::size_t>{kN}));
  for (auto _ : state) {
    auto r = s.unary_impl<Silu>(l);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kN * 2 * sizeof(float)));
}
BENCHMARK(BM_SiluStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The slice form alone on the pool into a reused output (no allocation).
void BM_SiluSlice(benchmark::State& state) {
  const std::vector<float> in = inputs(kN);
  std::vector<float> out(kN);
  const std::size_t n_chunks = (kN + kParallelChunkLen - 1) / kParallelChunkLen;
  for (auto _ : state) {
    barrier_pool().execute_chunked(n_chunks, [&](std::size_t first, std::size_t last) {
      const std::size_t lo = first * kParallelChunkLen;
      const std::size_t hi = std::min(last * kParallelChunkLen, kN);
      Silu::f32_vec(std::span<const float>(in.data() + lo, hi - lo),
                    std::span<float>(out.data() + lo, hi - lo));
    });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kN * 2 * sizeof(float)));
}
BENCHMARK(BM_SiluSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpStorage(benchmark::State& state) {
  const std::vector<float> in = inputs(kN);
  const CpuStorage s = CpuStorage::from_slice<float>(std::span<const float>(in));
  const Layout l = Layout::contiguous(Shape(std::vector<std::size_t>{kN}));
  for (auto _ : state) {
    auto r = s.unary_impl<Exp>(l);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kN * 2 * sizeof(float)));
}
BENCHMARK(BM_ExpStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
