// Attention-mask building for one prefill step: causal, sliding window and
// chunked, at prompt lengths of the default road.
#include <benchmark/benchmark.h>

#include "layers/masker.h"

namespace {

using corrin_core::CausalMasker;
using corrin_core::SeqOffsetsPastLen;
using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Shape;
using tessra_core::Tensor;

Tensor ids(std::size_t len) { return *Tensor::zeros(Shape{1, len}, DType::U32, Device::cpu()); }

void BM_CausalMask(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const std::size_t past = static_cast<std::size_t>(state.range(1));
  Tensor t = ids(len);
  std::vector<std::size_t> offsets{past};
  SeqOffsetsPastLen cache(offsets);
  for (auto _ : state) {
    auto m = CausalMasker::make_causal_mask(t, cache, DType::F32, std::nullopt);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(len * (len + past)));
}
BENCHMARK(BM_CausalMask)->Args({512, 0})->Args({2048, 0})->Args({512, 2048})->Args({1, 4096});

void BM_SlidingWindowMask(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Tensor t = ids(len);
  corrin_core::NotACache cache;
  for (auto _ : state) {
    auto m = CausalMasker::make_causal_mask(t, cache, DType::F16, 256);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(len * len));
}
BENCHMARK(BM_SlidingWindowMask)->Arg(512)->Arg(2048);

void BM_ChunkedMask(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Tensor t = ids(len);
  corrin_core::NotACache cache;
  for (auto _ : state) {
    auto m = CausalMasker::make_chunked_mask_matrix(t, 128, cache, DType::F32);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(len * len));
}
BENCHMARK(BM_ChunkedMask)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
