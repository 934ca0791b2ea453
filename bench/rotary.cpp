// Rotary embedding at the shapes of a decode step (one token, 12 query and 2
// key heads of 128) and of a prompt, through the engine's entry points.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "layers/rotary.h"
#include "tessra_core/tensor.h"

namespace {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Shape;
using tessra_core::Tensor;

Tensor filled(std::size_t b, std::size_t h, std::size_t s, std::size_t d) {
  std::vector<float> v(b * h * s * d);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i % 97) * 0.01f - 0.5f;
  return *Tensor::from_slice<float>(std::span<const float>(v), Shape{b, h, s, d}, Device::cpu());
}

Tensor positions_for(std::size_t s, uint32_t start) {
  std::vector<uint32_t> p(s);
  for (std::size_t i = 0; i < s; ++i) p[i] = start + uint32_t(i);
  return *Tensor::from_slice<uint32_t>(std::span<const uint32_t>(p), Shape{s}, Device::cpu());
}

auto default_rope() {
  return *corrin_core::layers::RotaryEmbedding::create(1000000.0f, 128, 32768, Device::cpu(),
                                                       true, DType::F32);
}

// The query and key heads of s positions as the projection output gives them:
// (1, s, heads, 128) seen as (1, heads, s, 128).
std::pair<Tensor, Tensor> qk_heads(std::size_t s) {
  if (s == 1) return {filled(1, 12, 1, 128), filled(1, 2, 1, 128)};
  return {*filled(1, s, 12, 128).transpose(1, 2), *filled(1, s, 2, 128).transpose(1, 2)};
}

void BM_RotaryQk(benchmark::State& state) {
  const std::size_t s = std::size_t(state.range(0));
  const auto rope = default_rope();
  const auto [q, k] = qk_heads(s);
  const Tensor pos = positions_for(s, 100);
  for (auto _ : state) {
    auto r = corrin_core::layers::apply_rotary_qk(q, k, rope->cos(), rope->sin(), pos, true);
    if (!r) state.SkipWithError("rotary failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RotaryQk)->Arg(1)->Arg(128);

// The decode shape as a step meets it: right after the products, which stream
// far more than the caches hold, so the tensors' records, the allocator's
// lists and the table rows come from memory.
void BM_RotaryQkColdCaches(benchmark::State& state) {
  const auto rope = default_rope();
  const auto [q, k] = qk_heads(1);
  const Tensor pos = positions_for(1, 100);
  std::vector<float> sweep(std::size_t{64} << 20 >> 2, 1.0f);
  float sink = 0.0f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sweep.size(); i += 16) sink += sweep[i];
    const auto t0 = std::chrono::steady_clock::now();
    auto r = corrin_core::layers::apply_rotary_qk(q, k, rope->cos(), rope->sin(), pos, true);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError("rotary failed");
    benchmark::DoNotOptimize(r);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_RotaryQkColdCaches)->UseManualTime();

void BM_QkRmsNormRope(benchmark::State& state) {
  const std::size_t s = std::size_t(state.range(0));
  const auto rope = default_rope();
  const auto [q, k] = qk_heads(s);
  std::vector<float> w(128, 1.0f);
  const Tensor wt =
      *Tensor::from_slice<float>(std::span<const float>(w), Shape{std::size_t{128}}, Device::cpu());
  const Tensor pos = positions_for(s, 100);
  for (auto _ : state) {
    auto r = corrin_core::layers::qk_rms_norm_rope(q, k, wt, wt, 1e-6, 1e-6, rope->cos(),
                                                   rope->sin(), true, pos);
    if (!r) state.SkipWithError("rotary failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_QkRmsNormRope)->Arg(1)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
