// The two ways a key-value cache grows by one decoding step, and the
// embedding lookup of a decoding batch:
// - cat: a [1, 2, 4096, 128] f16 cache joined with a [1, 2, 1, 128] step
//   (copies the whole cache);
// - slice_set: the step written in place into a preallocated buffer at
//   position 4096 (copies the step only);
// - index_select of 32 rows of a [151936, 1536] f32 embedding table.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "tessra_core/half.h"
#include "tessra_core/tensor.h"

namespace {

using tessra_core::CpuStorage;
using tessra_core::Device;
using tessra_core::f16;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

constexpr std::size_t kHeads = 2;
constexpr std::size_t kHeadDim = 128;
constexpr std::size_t kRows = 4096;
constexpr std::size_t kVocab = 151936;
constexpr std::size_t kHidden = 1536;
constexpr std::size_t kBatch = 32;

template <class T>
Tensor filled(const Shape& shape, T value) {
  Vec<T> v(shape.elem_count(), value);
  return *Tensor::from_vec<T>(std::move(v), shape, Device::cpu());
}

void BM_AppendByCat(benchmark::State& state) {
  const Tensor cache = filled(Shape{1, kHeads, kRows, kHeadDim}, f16::from_f32(0.5f));
  const Tensor step = filled(Shape{1, kHeads, 1, kHeadDim}, f16::from_f32(1.0f));
  for (auto _ : state) {
    auto grown = Tensor::cat({cache, step}, 2);
    if (!grown) state.SkipWithError("cat failed");
    benchmark::DoNotOptimize(grown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHeads * (kRows + 1) *
                                               kHeadDim * sizeof(f16)));
}
BENCHMARK(BM_AppendByCat);

void BM_AppendBySliceSet(benchmark::State& state) {
  const Tensor buffer = filled(Shape{1, kHeads, kRows + 256, kHeadDim}, f16::from_f32(0.5f));
  const Tensor step = filled(Shape{1, kHeads, 1, kHeadDim}, f16::from_f32(1.0f));
  for (auto _ : state) {
    auto r = buffer.slice_set(step, 2, kRows);
    if (!r) state.SkipWithError("slice_set failed");
    // The filled part, as the cache hands it out.
    auto view = buffer.narrow(2, 0, kRows + 1);
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kHeads * kHeadDim * sizeof(f16)));
}
BENCHMARK(BM_AppendBySliceSet);

void BM_EmbeddingIndexSelect(benchmark::State& state) {
  static const Tensor table = filled(Shape{kVocab, kHidden}, 0.25f);
  Vec<uint32_t> ids(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) ids[i] = static_cast<uint32_t>((i * 4801 + 7) % kVocab);
  const Tensor id_tensor = *Tensor::from_vec<uint32_t>(std::move(ids), Shape(kBatch), Device::cpu());
  for (auto _ : state) {
    auto rows = table.index_select(id_tensor, 0);
    if (!rows) state.SkipWithError("index_select failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kBatch * kHidden * sizeof(float)));
}
BENCHMARK(BM_EmbeddingIndexSelect);

}  // namespace

BENCHMARK_MAIN();
