// Strided copies of CPU storage against memcpy of the same 64 MiB of f32:
// a contiguous source (one bulk copy), a transposed 4096 x 4096 source (one
// element at a time through the layout's index), and a source narrowed on its
// last dimension (one bulk copy per row).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/layout.h"

namespace {

using tessra_core::CpuStorage;
using tessra_core::Layout;
using tessra_core::Shape;
using tessra_core::Vec;

constexpr std::size_t kSide = 4096;
constexpr std::size_t kElems = kSide * kSide;  // 64 MiB of f32

CpuStorage filled(std::size_t n) {
  Vec<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return CpuStorage::from_vec<float>(std::move(v));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> src(kElems, 1.0f), dst(kElems);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kElems * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElems * sizeof(float)));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void run_copy(benchmark::State& state, const Layout& src_l, std::size_t src_len) {
  const CpuStorage src = filled(src_len);
  CpuStorage dst = filled(kElems);
  const std::size_t n = src_l.shape().elem_count();
  for (auto _ : state) {
    auto r = src.copy_strided_src(dst, 0, src_l);
    if (!r) state.SkipWithError("copy failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float)));
}

void BM_CopyStridedContiguous(benchmark::State& state) {
  run_copy(state, Layout::contiguous(Shape{kSide, kSide}), kElems);
}
BENCHMARK(BM_CopyStridedContiguous)->Unit(benchmark::kMillisecond);

void BM_CopyStridedTransposed(benchmark::State& state) {
  const Layout t = *Layout::contiguous(Shape{kSide, kSide}).transpose(0, 1);
  run_copy(state, t, kElems);
}
BENCHMARK(BM_CopyStridedTransposed)->Unit(benchmark::kMillisecond);

// Rows of 4096 elements out of a source with rows of 4100: one copy per row.
void BM_CopyStridedNarrowedRows(benchmark::State& state) {
  const Layout l = *Layout::contiguous(Shape{kSide, kSide + 4}).narrow(1, 0, kSide);
  run_copy(state, l, kSide * (kSide + 4));
}
BENCHMARK(BM_CopyStridedNarrowedRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
