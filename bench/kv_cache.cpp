// The engine's per-layer key-value cache at decode time, for one layer of
// the default model's geometry (2 key/value heads of 128 lanes):
// - append: one new position written into a cache already holding `len`
//   positions (F32 in; stored as F16 where the CPU switch says so);
// - step_transfer: what the normal cache manager adds around each decode
//   step of one sequence: the layer's buffers copied into the batch cache
//   and split back out.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv_cache/cache_manager.h"
#include "kv_cache/kv_cache.h"
#include "rt/channel.h"
#include "sequence/sequence.h"
#include "tessra_core/tensor.h"

namespace {

using corrin_core::KvCache;
using tessra_core::Device;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

constexpr std::size_t kHeads = 2;
constexpr std::size_t kHeadDim = 128;

Tensor filled(std::size_t positions, float value) {
  Vec<float> v(kHeads * positions * kHeadDim, value);
  return *Tensor::from_vec<float>(std::move(v), Shape{1, kHeads, positions, kHeadDim}, Device::cpu());
}

// A cache holding `len` positions with room for one more, so that the timed
// appends never include a growth of the buffer.
KvCache cache_holding(std::size_t len) {
  KvCache cache = KvCache::new_single(2, 1 << 20);
  const Tensor history = filled(len + 1, 0.5f);
  if (!cache.append(history, history) || !cache.set_len(len)) std::abort();
  return cache;
}

void BM_KvCacheAppendDecode(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  KvCache cache = cache_holding(len);
  const Tensor k = filled(1, 1.0f);
  const Tensor v = filled(1, 2.0f);
  for (auto _ : state) {
    auto kv = cache.append(k, v);
    if (!kv) state.SkipWithError("append failed");
    benchmark::DoNotOptimize(kv);
    if (!cache.set_len(len)) state.SkipWithError("set_len failed");
  }
  state.counters["f16"] = corrin_core::cpu_kv_f16() ? 1 : 0;
}
BENCHMARK(BM_KvCacheAppendDecode)->Arg(128)->Arg(511)->Arg(1024)->Arg(4096)->Arg(16384);

void BM_StepTransferDecode(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  auto [tx, rx] = rt::channel<corrin_core::Response>(1);
  corrin_core::SequenceParams p;
  p.tokens.assign(len, 1);
  p.layers = 1;
  p.response_sender = tx;
  auto sampler = corrin_core::Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {});
  if (!sampler) std::abort();
  auto seq = corrin_core::Sequence::new_waiting(
      std::move(p), std::move(*sampler),
      corrin_core::SharedGroup(corrin_core::SequenceGroup(1, false, true)));
  seq->normal_cache[0] = std::make_shared<KvCache>(cache_holding(len));
  auto model = corrin_core::EitherCache::normal_cache(corrin_core::NormalCache::new_(1, 1 << 20));
  const corrin_core::CacheManagerTarget target{&model, 1, false, false, nullptr};
  const corrin_core::NormalCacheManager manager;
  std::vector<corrin_core::Sequence*> step{seq.get()};
  for (auto _ : state) {
    manager.clone_in_cache(target, step);
    manager.clone_out_cache(target, step);
  }
}
BENCHMARK(BM_StepTransferDecode)->Arg(128)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
