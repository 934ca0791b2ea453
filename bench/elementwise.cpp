// Elementwise kernels against memory bandwidth.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/layout.h"
#include "cpu/op.h"

// ======================= add: f32 add on the pool ===========================
// F32 add of two 16 M-element tensors (the pooled road of the binary driver)
// against a STREAM-style triad a = b + s * c over the same sizes, run on the
// same barrier pool with the same chunking. Both move 3 * 4 bytes per element
// (two reads, one write); compare their bytes/s.
namespace add_bench {

using tessra_core::CpuStorage;
using tessra_core::Layout;
using tessra_core::Shape;
using tessra_core::Vec;

constexpr std::size_t kElems = std::size_t{16} << 20;

CpuStorage filled(std::size_t n, float start) {
  Vec<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i % 1024);
  return CpuStorage::from_vec<float>(std::move(v));
}

void BM_AddF32Pool(benchmark::State& state) {
  const CpuStorage a = filled(kElems, 1.0f);
  const CpuStorage b = filled(kElems, 2.0f);
  const Layout l = Layout::contiguous(Shape({kElems}));
  for (auto _ : state) {
    auto out = a.binary_impl<tessra_core::Add>(b, l, l);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * kElems * sizeof(float)));
}
BENCHMARK(BM_AddF32Pool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TriadF32Pool(benchmark::State& state) {
  std::vector<float> a(kElems), b(kElems, 1.0f), c(kElems, 2.0f);
  const float s = 3.0f;
  const std::size_t chunks =
      (kElems + tessra_core::kParallelChunkLen - 1) / tessra_core::kParallelChunkLen;
  for (auto _ : state) {
    tessra_core::barrier_pool().execute_chunked(chunks, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        const std::size_t lo = k * tessra_core::kParallelChunkLen;
        const std::size_t hi = std::min(lo + tessra_core::kParallelChunkLen, kElems);
        for (std::size_t i = lo; i < hi; ++i) a[i] = b[i] + s * c[i];
      }
    });
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * kElems * sizeof(float)));
}
BENCHMARK(BM_TriadF32Pool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace add_bench
// ===================== end of add: f32 add on the pool ======================

BENCHMARK_MAIN();
