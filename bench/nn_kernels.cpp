// The fused row kernels of the network package (RMS norm and softmax over the
// last dimension) and the tensor sum, against memory bandwidth: a STREAM-style
// triad a = b + s * c run on the library's barrier pool over the same element
// counts, and over a large array that does not fit in any cache.
//
// Bytes counted: the kernels read the input once and write the output once
// (8 bytes per f32 element; the weight of RMS norm is one row); the triad
// reads two arrays and writes one (12 bytes per element), as does the sum.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/device.h"
#include "tessra_core/tensor.h"
#include "tessra_core/thread_pool.h"
#include "tessra_core/vec.h"
#include "tessra_nn/ops.h"

namespace {

using tessra_core::Device;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

// The shapes of the default model's decoding: a prefill block of 512 tokens by
// the hidden size, one row of vocabulary logits, and one decode step's hidden
// row (where the cost of an operation is mostly its fixed cost).
struct Dims {
  std::size_t rows;
  std::size_t cols;
};
constexpr Dims kShapes[] = {{512, 1536}, {1, 151936}, {1, 1536}};

Tensor filled(std::size_t rows, std::size_t cols) {
  Vec<float> v(rows * cols);
  uint32_t s = 12345;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 6.0f - 3.0f;
  }
  return *Tensor::from_vec<float>(std::move(v), Shape{rows, cols}, Device::cpu());
}

void set_bytes(benchmark::State& state, std::size_t bytes_per_iter) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iter));
}

void BM_RmsNormF32(benchmark::State& state) {
  const Dims d = kShapes[state.range(0)];
  const Tensor x = filled(d.rows, d.cols);
  const Tensor w = *Tensor::ones(Shape{d.cols}, tessra_core::DType::F32, Device::cpu());
  for (auto _ : state) {
    auto y = tessra_nn::rms_norm(x, w, 1e-6f);
    benchmark::DoNotOptimize(y);
  }
  set_bytes(state, 2 * d.rows * d.cols * sizeof(float));
  state.SetLabel(std::to_string(d.rows) + "x" + std::to_string(d.cols));
}
BENCHMARK(BM_RmsNormF32)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The residual sum of a decode step.
void BM_AddF32(benchmark::State& state) {
  const Dims d = kShapes[state.range(0)];
  const Tensor x = filled(d.rows, d.cols), y = filled(d.rows, d.cols);
  for (auto _ : state) {
    auto z = x.add(y);
    benchmark::DoNotOptimize(z);
  }
  set_bytes(state, 3 * d.rows * d.cols * sizeof(float));
}
BENCHMARK(BM_AddF32)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SoftmaxLastDimF32(benchmark::State& state) {
  const Dims d = kShapes[state.range(0)];
  const Tensor x = filled(d.rows, d.cols);
  for (auto _ : state) {
    auto y = tessra_nn::softmax_last_dim(x);
    benchmark::DoNotOptimize(y);
  }
  set_bytes(state, 2 * d.rows * d.cols * sizeof(float));
  state.SetLabel(std::to_string(d.rows) + "x" + std::to_string(d.cols));
}
BENCHMARK(BM_SoftmaxLastDimF32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Triad over n elements on the barrier pool, in chunks of 16 Ki elements.
void BM_TriadF32Pool(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kChunk = 16384;
  std::vector<float> a(n), b(n, 1.0f), c(n, 2.0f);
  const float s = 3.0f;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  for (auto _ : state) {
    tessra_core::barrier_pool().execute_chunked(chunks, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        const std::size_t lo = k * kChunk;
        const std::size_t hi = std::min(lo + kChunk, n);
        for (std::size_t i = lo; i < hi; ++i) a[i] = b[i] + s * c[i];
      }
    });
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, 3 * n * sizeof(float));
}
BENCHMARK(BM_TriadF32Pool)
    ->Arg(512 * 1536)
    ->Arg(151936)
    ->Arg(std::int64_t{16} << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
