// CPU attention of the default model's heads (12 query heads, 2 key-value
// heads, head size 128) against memory bandwidth, for f16 and f32 caches.
//
// Decode: one query token over 64, 160, 512, 4,096 and 16,384 cached positions (the
// first two a conversation's start, short enough for the calling thread alone), in two
// forms. Each is a read loop and the kernel over exactly the same K and V
// bytes, both on the same barrier pool (every thread the kernel uses), so the
// kernel's "bytes_per_second" over its loop's is the fraction of the read
// bandwidth the kernel reaches.
//  - BM_DecodeReadLoop / BM_DecodeAttention: one layer's cache (2 * 2 heads *
//    L * 128 elements) read again every iteration. From 4,096 positions up it
//    no longer fits the private caches but largely stays in the last-level
//    cache, so the loop runs at cache bandwidth and the ratio shows the
//    kernel's compute ceiling rather than its behaviour on memory.
//  - BM_DecodeReadLoop28Layers / BM_DecodeAttention28Layers: one decode step
//    of the default model, 28 distinct layers' caches per iteration (one
//    dispatch per layer). At 4,096 positions and more the step's caches
//    (112 MiB and more in f16) exceed the last-level cache and come from
//    memory, as in a real decode step, where the weights read between the
//    layers evict them as well; at 512 positions (14 MiB in f16) they still
//    fit the last-level cache here, which a real step would not see.
// Each read loop is registered right before its kernel, so one run of the
// program alternates them; on a shared machine take several runs and compare
// medians. TESSRA_NUM_THREADS=1 gives the single-threaded figures (a pool
// without workers), the default all threads.
//
// Short decode, as a model's layer sees it at a conversation's start (1 to
// 150 cached positions): the step's f32 key and value rows appended to an f16
// layer cache (BM_DecodeShortAppend), and the f32 query attending over the
// cache's view (BM_DecodeShortAttention), both with everything cached; and
// the two for every layer of a step whose caches were evicted since the last
// (BM_DecodeShortLayerCold), as in a model, where the keys and values come
// from memory.
//
// Prefill: 512 tokens attending causally to themselves.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "attention/sdpa.h"
#include "kv_cache/kv_cache.h"
#include "tessra_core/barrier_pool.h"
#include "tessra_core/tensor.h"

namespace {

using corrin_core::attention::AttentionMask;
using corrin_core::attention::Sdpa;
using corrin_core::attention::SdpaParams;
using tessra_core::DType;
using tessra_core::Shape;
using tessra_core::Tensor;

constexpr std::size_t kHeads = 12, kKvHeads = 2, kDim = 128;

Tensor random_tensor(std::vector<std::size_t> dims, uint32_t seed, DType dt) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  tessra_core::Vec<float> v(n);
  uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  const Tensor t = *Tensor::from_vec<float>(std::move(v), Shape(std::move(dims)), tessra_core::Device::cpu());
  return dt == DType::F32 ? t : *t.to_dtype(dt);
}

SdpaParams params() {
  SdpaParams p;
  p.n_kv_groups = kHeads / kKvHeads;
  p.softmax_scale = 1.0f / std::sqrt(float(kDim));
  return p;
}

std::size_t elem_bytes(DType dt) { return dt == DType::F32 ? 4 : 2; }
std::size_t kv_bytes(std::size_t len, DType dt) { return 2 * kKvHeads * len * kDim * elem_bytes(dt); }

void BM_DecodeAttention(benchmark::State& state, DType dt) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const Tensor q = random_tensor({1, kHeads, 1, kDim}, 1, dt);
  const Tensor k = random_tensor({1, kKvHeads, len, kDim}, 2, dt);
  const Tensor v = random_tensor({1, kKvHeads, len, kDim}, 3, dt);
  const SdpaParams p = params();
  for (auto _ : state) {
    auto out = Sdpa{}.run_attention(q, k, v, AttentionMask::none(), nullptr, p);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kv_bytes(len, dt)));
}

__attribute__((target("avx2"))) uint64_t read_range(const uint8_t* p, std::size_t bytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0;
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_xor_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
  }
  a0 = _mm256_xor_si256(a0, a1);
  return static_cast<uint64_t>(_mm256_extract_epi64(a0, 0) ^ _mm256_extract_epi64(a0, 3));
}

const uint8_t* storage_bytes(const Tensor& t) {
  const auto g = t.storage();
  const auto* cpu = g->get_if<tessra_core::CpuStorage>();
  if (const auto* h = cpu->get_if<tessra_core::f16>()) return reinterpret_cast<const uint8_t*>(h->data());
  return reinterpret_cast<const uint8_t*>(cpu->get_if<float>()->data());
}

// Reads the K and V bytes of one decode step on the barrier pool, in chunks
// of 4 KiB claimed like the kernel's work items.
void BM_DecodeReadLoop(benchmark::State& state, DType dt) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("the read loop needs AVX2");
    return;
  }
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const Tensor k = random_tensor({1, kKvHeads, len, kDim}, 2, dt);
  const Tensor v = random_tensor({1, kKvHeads, len, kDim}, 3, dt);
  const uint8_t* kd = storage_bytes(k);
  const uint8_t* vd = storage_bytes(v);
  const std::size_t half = kv_bytes(len, dt) / 2;
  const std::size_t chunk = 4096, chunks = (half + chunk - 1) / chunk;
  auto& pool = tessra_core::barrier_pool();
  std::vector<uint64_t> sink(2 * chunks);
  for (auto _ : state) {
    pool.execute_chunked(2 * chunks, [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) {
        const uint8_t* base = c < chunks ? kd : vd;
        const std::size_t off = (c % chunks) * chunk;
        sink[c] = read_range(base + off, std::min(chunk, half - off));
      }
    });
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kv_bytes(len, dt)));
}

void BM_PrefillAttentionF16(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const Tensor q = random_tensor({1, kHeads, len, kDim}, 1, DType::F16);
  const Tensor k = random_tensor({1, kKvHeads, len, kDim}, 2, DType::F16);
  const Tensor v = random_tensor({1, kKvHeads, len, kDim}, 3, DType::F16);
  tessra_core::Vec<float> m(len * len);
  for (std::size_t i = 0; i < len; ++i)
    for (std::size_t j = 0; j < len; ++j)
      m[i * len + j] = j <= i ? 0.0f : -std::numeric_limits<float>::infinity();
  const Tensor mask = *Tensor::from_vec<float>(std::move(m), Shape{len, len}, tessra_core::Device::cpu());
  const SdpaParams p = params();
  const AttentionMask am = AttentionMask::custom(mask);
  for (auto _ : state) {
    auto out = Sdpa{}.run_attention(q, k, v, am, nullptr, p);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Causal: about half of the query-key pairs, 4 flops per pair and dimension.
  const double flops = 4.0 * kHeads * kDim * double(len) * double(len + 1) / 2.0;
  state.counters["GFLOP/s"] = benchmark::Counter(flops * double(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}

constexpr std::size_t kLayers = 28;

// The K and V caches of every layer for one length and type. The read loop
// and the kernel of one (length, type) run one after the other and share
// them; the previous set is released before the next is built, so at most
// one set (896 MiB for f32 at 16,384 positions) is alive.
struct LayerCaches {
  std::size_t len = 0;
  DType dt = DType::F32;
  std::vector<Tensor> k, v;
};

const LayerCaches& layer_caches(std::size_t len, DType dt) {
  static LayerCaches c;
  if (c.k.empty() || c.len != len || c.dt != dt) {
    c = LayerCaches{};
    c.len = len;
    c.dt = dt;
    for (std::size_t l = 0; l < kLayers; ++l) {
      c.k.push_back(random_tensor({1, kKvHeads, len, kDim}, uint32_t(2 + 2 * l), dt));
      c.v.push_back(random_tensor({1, kKvHeads, len, kDim}, uint32_t(3 + 2 * l), dt));
    }
  }
  return c;
}

// One decode step's attention: the kernel once per layer.
void BM_DecodeAttention28Layers(benchmark::State& state, DType dt) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const LayerCaches& c = layer_caches(len, dt);
  const Tensor q = random_tensor({1, kHeads, 1, kDim}, 1, dt);
  const SdpaParams p = params();
  for (auto _ : state) {
    for (std::size_t l = 0; l < kLayers; ++l) {
      auto out = Sdpa{}.run_attention(q, c.k[l], c.v[l], AttentionMask::none(), nullptr, p);
      if (!out) state.SkipWithError(out.error().message().c_str());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLayers * kv_bytes(len, dt)));
}

// The same bytes as BM_DecodeAttention28Layers, one dispatch per layer.
void BM_DecodeReadLoop28Layers(benchmark::State& state, DType dt) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("the read loop needs AVX2");
    return;
  }
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const LayerCaches& c = layer_caches(len, dt);
  const std::size_t half = kv_bytes(len, dt) / 2;
  const std::size_t chunk = 4096, chunks = (half + chunk - 1) / chunk;
  auto& pool = tessra_core::barrier_pool();
  std::vector<uint64_t> sink(2 * chunks);
  for (auto _ : state) {
    for (std::size_t l = 0; l < kLayers; ++l) {
      const uint8_t* kd = storage_bytes(c.k[l]);
      const uint8_t* vd = storage_bytes(c.v[l]);
      pool.execute_chunked(2 * chunks, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t i = c0; i < c1; ++i) {
          const uint8_t* base = i < chunks ? kd : vd;
          const std::size_t off = (i % chunks) * chunk;
          sink[i] = read_range(base + off, std::min(chunk, half - off));
        }
      });
      benchmark::DoNotOptimize(sink.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLayers * kv_bytes(len, dt)));
}

// A growable layer cache holding `len` positions, its f16 buffers when the
// processor supports them (as in a model).
corrin_core::KvCache short_cache(std::size_t len) {
  corrin_core::KvCache c = corrin_core::KvCache::new_single(2, 4096);
  const Tensor k = random_tensor({1, kKvHeads, len, kDim}, 2, DType::F32);
  const Tensor v = random_tensor({1, kKvHeads, len, kDim}, 3, DType::F32);
  (void)c.append(k, v);
  return c;
}

// One step's append; the length is put back after it, so every iteration
// writes the same position.
void BM_DecodeShortAppend(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  corrin_core::KvCache c = short_cache(len);
  const Tensor k = random_tensor({1, kKvHeads, 1, kDim}, 4, DType::F32);
  const Tensor v = random_tensor({1, kKvHeads, 1, kDim}, 5, DType::F32);
  for (auto _ : state) {
    auto kv = c.append(k, v);
    if (!kv) state.SkipWithError(kv.error().message().c_str());
    benchmark::DoNotOptimize(kv);
    (void)c.set_len(len);
  }
}

void BM_DecodeShortAttention(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  corrin_core::KvCache c = short_cache(len);
  const Tensor k = **c.k();
  const Tensor v = **c.v();
  const Tensor q = random_tensor({1, kHeads, 1, kDim}, 1, DType::F32);
  const SdpaParams p = params();
  for (auto _ : state) {
    auto out = Sdpa{}.run_attention(q, k, v, AttentionMask::none(), nullptr, p);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

// One decode step's appends and attention over 28 layers' short caches, each
// step after a read of 96 MiB that evicts them, as the weights read between
// two steps of a model do: the caches come from memory. Timed per layer; the
// lengths are put back after every step.
void BM_DecodeShortLayerCold(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  std::vector<corrin_core::KvCache> caches;
  for (std::size_t l = 0; l < kLayers; ++l) caches.push_back(short_cache(len));
  const Tensor q = random_tensor({1, kHeads, 1, kDim}, 1, DType::F32);
  const Tensor k = random_tensor({1, kKvHeads, 1, kDim}, 4, DType::F32);
  const Tensor v = random_tensor({1, kKvHeads, 1, kDim}, 5, DType::F32);
  const SdpaParams p = params();
  std::vector<uint8_t> evict(std::size_t{96} << 20, 1);
  uint64_t sink = 0;
  for (auto _ : state) {
    if (__builtin_cpu_supports("avx2")) sink ^= read_range(evict.data(), evict.size());
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t l = 0; l < kLayers; ++l) {
      auto kv = caches[l].append(k, v);
      if (!kv) state.SkipWithError(kv.error().message().c_str());
      auto out = Sdpa{}.run_attention(q, kv->first, kv->second, AttentionMask::none(), nullptr, p);
      if (!out) state.SkipWithError(out.error().message().c_str());
      benchmark::DoNotOptimize(out);
    }
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(dt.count() / double(kLayers));
    for (auto& c : caches) (void)c.set_len(len);
  }
  benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_DecodeShortAppend)->Arg(20)->Arg(150);
BENCHMARK(BM_DecodeShortAttention)->Arg(20)->Arg(150);
BENCHMARK(BM_DecodeShortLayerCold)->Arg(1)->Arg(20)->Arg(64)->Arg(150)->UseManualTime()->Iterations(300);

// Read loop, then kernel, for every type and length: the single-layer pair,
// then the 28-layer pair.
const int kRegistered = [] {
  for (DType dt : {DType::F16, DType::F32}) {
    const std::string t = dt == DType::F32 ? "F32" : "F16";
    for (int len : {64, 160, 512, 4096, 16384}) {
      benchmark::RegisterBenchmark(("BM_DecodeReadLoop" + t).c_str(), BM_DecodeReadLoop, dt)
          ->Arg(len)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_DecodeAttention" + t).c_str(), BM_DecodeAttention, dt)
          ->Arg(len)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_DecodeReadLoop28Layers" + t).c_str(),
                                   BM_DecodeReadLoop28Layers, dt)
          ->Arg(len)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_DecodeAttention28Layers" + t).c_str(),
                                   BM_DecodeAttention28Layers, dt)
          ->Arg(len)
          ->UseRealTime();
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK(BM_PrefillAttentionF16)->Arg(512)->UseRealTime();

BENCHMARK_MAIN();
