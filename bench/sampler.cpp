// One sampling step on a vocabulary-sized row: 151,936 logits, top-k 40,
// top-p 0.9, temperature 0.7, repetition penalty over 512 earlier tokens.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "corrin_core/rng.h"
#include "corrin_core/sampler.h"
#include "tessra_core/device.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"

namespace {

constexpr std::size_t kVocab = 151936;

void BM_SampleRow(benchmark::State& state) {
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  tessra_core::Vec<float> logits(kVocab);
  for (auto& x : logits) x = dist(gen);
  const auto row = tessra_core::Tensor::from_vec(std::move(logits), tessra_core::Shape{kVocab},
                                                 tessra_core::Device::cpu())
                       .value();
  std::vector<uint32_t> context(512);
  std::uniform_int_distribution<uint32_t> tok(0, kVocab - 1);
  for (auto& t : context) t = tok(gen);

  const auto sampler = corrin_core::Sampler::create(0.7, 0, nullptr, std::nullopt, std::nullopt,
                                                    1.1f, std::nullopt, 40, 0.9, 0.0, {}, {})
                           .value();
  auto rng = corrin_core::make_shared_rng(0);
  for (auto _ : state) {
    auto lp = sampler.sample(row, context, false, rng, false);
    if (!lp) state.SkipWithError(lp.error().message().c_str());
    benchmark::DoNotOptimize(lp);
  }
}
BENCHMARK(BM_SampleRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
