// F32 <-> F16 conversion of 16 M elements through CpuStorage::to_dtype and
// Tensor::to_dtype, against a plain memcpy of the same source bytes in the
// same run. Throughput is counted in source bytes for every benchmark, so the
// bytes/s columns compare directly.
//
//   memcpy/...        copy into a buffer allocated once (the bandwidth ceiling)
//   memcpy_fresh/...  copy into a new buffer each time, as a conversion must
//   storage/..., tensor/...  the library paths (F16C when the processor has it);
//                     each result is new memory, which the C library maps afresh
//                     for buffers this large, so the page faults are part of it
//   warm_heap/...     the same storage path with the C library told to keep
//                     freed memory (as a long-running process's heap does):
//                     the conversion and the copy of the result only
//   portable/...      the per-element rules of half.h into a preallocated buffer
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "tessra_core/tensor.h"

namespace {

using namespace tessra_core;

constexpr std::size_t kN = std::size_t{16} << 20;

const Vec<float>& f32_source() {
  static const Vec<float> v = [] {
    Vec<float> out(kN);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    for (float& x : out) x = u(rng);
    return out;
  }();
  return v;
}

const Vec<f16>& f16_source() {
  static const Vec<f16> v = [] {
    Vec<f16> out(kN);
    const Vec<float>& f = f32_source();
    for (std::size_t i = 0; i < kN; ++i) out[i] = f16::from_f32(f[i]);
    return out;
  }();
  return v;
}

template <class T>
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kN * sizeof(T)));
  state.counters["f16c"] = cpu_features().f16c ? 1 : 0;
}

template <class T>
void BM_memcpy(benchmark::State& state, const Vec<T>& src) {
  Vec<T> dst(kN);
  std::memset(dst.data(), 0, kN * sizeof(T));  // fault the pages in once
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kN * sizeof(T));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  finish<T>(state);
}

template <class T>
void BM_memcpy_fresh(benchmark::State& state, const Vec<T>& src) {
  for (auto _ : state) {
    Vec<T> dst(kN);
    std::memcpy(dst.data(), src.data(), kN * sizeof(T));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  finish<T>(state);
}

template <class T>
void BM_storage(benchmark::State& state, const Vec<T>& src, DType to) {
  const CpuStorage s = CpuStorage::from_vec<T>(src);
  const Layout l = Layout::contiguous(Shape{kN});
  for (auto _ : state) {
    auto r = s.to_dtype(l, to);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish<T>(state);
}

template <class T>
void BM_tensor(benchmark::State& state, const Vec<T>& src, DType to) {
  const Tensor t = *Tensor::from_vec<T>(src, Shape{kN}, Device::cpu());
  for (auto _ : state) {
    auto r = t.to_dtype(to);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish<T>(state);
}

// Freed buffers stay in the heap and are handed out again, already mapped.
template <class T>
void BM_warm_heap(benchmark::State& state, const Vec<T>& src, DType to) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  BM_storage(state, src, to);
}

void BM_portable_f32_to_f16(benchmark::State& state) {
  const Vec<float>& src = f32_source();
  Vec<f16> dst(kN);
  std::memset(dst.data(), 0, kN * sizeof(f16));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kN; ++i) dst[i] = f16::from_f32(src[i]);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  finish<float>(state);
}

void BM_portable_f16_to_f32(benchmark::State& state) {
  const Vec<f16>& src = f16_source();
  Vec<float> dst(kN);
  std::memset(dst.data(), 0, kN * sizeof(float));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kN; ++i) dst[i] = src[i].to_f32();
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  finish<f16>(state);
}

void register_all() {
  const auto ms = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  ms(benchmark::RegisterBenchmark("memcpy/f32_bytes", [](benchmark::State& s) {
    BM_memcpy(s, f32_source());
  }));
  ms(benchmark::RegisterBenchmark("memcpy_fresh/f32_bytes", [](benchmark::State& s) {
    BM_memcpy_fresh(s, f32_source());
  }));
  ms(benchmark::RegisterBenchmark("storage/f32_to_f16", [](benchmark::State& s) {
    BM_storage(s, f32_source(), DType::F16);
  }));
  ms(benchmark::RegisterBenchmark("tensor/f32_to_f16", [](benchmark::State& s) {
    BM_tensor(s, f32_source(), DType::F16);
  }));
  ms(benchmark::RegisterBenchmark("portable/f32_to_f16", BM_portable_f32_to_f16));
  ms(benchmark::RegisterBenchmark("memcpy/f16_bytes", [](benchmark::State& s) {
    BM_memcpy(s, f16_source());
  }));
  ms(benchmark::RegisterBenchmark("memcpy_fresh/f16_bytes", [](benchmark::State& s) {
    BM_memcpy_fresh(s, f16_source());
  }));
  ms(benchmark::RegisterBenchmark("storage/f16_to_f32", [](benchmark::State& s) {
    BM_storage(s, f16_source(), DType::F32);
  }));
  ms(benchmark::RegisterBenchmark("tensor/f16_to_f32", [](benchmark::State& s) {
    BM_tensor(s, f16_source(), DType::F32);
  }));
  ms(benchmark::RegisterBenchmark("portable/f16_to_f32", BM_portable_f16_to_f32));
  // Last: they change the C library's settings for the rest of the run.
  ms(benchmark::RegisterBenchmark("warm_heap/f32_to_f16", [](benchmark::State& s) {
    BM_warm_heap(s, f32_source(), DType::F16);
  }));
  ms(benchmark::RegisterBenchmark("warm_heap/f16_to_f32", [](benchmark::State& s) {
    BM_warm_heap(s, f16_source(), DType::F32);
  }));
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
