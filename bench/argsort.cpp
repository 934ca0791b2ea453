// Arg-sort of vocabulary-sized rows (the sampler's top-k road): one row of
// 151,936 f32 logits, sorted by one thread, and 8 such rows spread over the
// work-stealing pool (all its threads). Logits are random normals, so ties
// are rare; both directions are measured.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>

#include "tessra_core/tensor.h"
#include "tessra_core/thread_pool.h"

namespace {

using tessra_core::Device;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

constexpr std::size_t kVocab = 151936;

Tensor logits(std::size_t rows) {
  std::mt19937 rng(1234);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  Vec<float> v(rows * kVocab);
  for (float& x : v) x = dist(rng);
  return *Tensor::from_vec<float>(std::move(v), Shape({rows, kVocab}), Device::cpu());
}

void BM_ArgSortRows(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const bool asc = state.range(1) != 0;
  const Tensor t = logits(rows);
  state.counters["threads"] =
      static_cast<double>(tessra_core::global_thread_pool().num_threads());
  for (auto _ : state) {
    auto out = t.arg_sort_last_dim(asc);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows * kVocab));
}
BENCHMARK(BM_ArgSortRows)
    ->ArgNames({"rows", "asc"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
