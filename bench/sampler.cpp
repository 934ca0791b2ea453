// One sampling step on a vocabulary-sized row of 151,936 logits with a
// repetition penalty over 512 earlier tokens, for three settings: top-k 40
// with top-p 0.9 at temperature 0.7; top-p 0.95 alone at 0.7; and the
// engine's defaults for a request that sets nothing (temperature 1, no cut).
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

void BM_SampleRow(benchmark::State& state, double temperature, int64_t top_k, double top_p) {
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

  const auto sampler = corrin_core::Sampler::create(temperature, 0, nullptr, std::nullopt, std::nullopt,
                                                    1.1f, std::nullopt, top_k, top_p, 0.0, {}, {})
                           .value();
  auto rng = corrin_core::make_shared_rng(0);
  for (auto _ : state) {
    auto lp = sampler.sample(row, context, false, rng, false);
    if (!lp) state.SkipWithError(lp.error().message().c_str());
    benchmark::DoNotOptimize(lp);
  }
}
BENCHMARK_CAPTURE(BM_SampleRow, top_k40_top_p09, 0.7, 40, 0.9)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleRow, top_p095, 0.7, -1, 0.95)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleRow, defaults, 1.0, -1, 1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleRow, chat_app, 0.7, 1, 0.95)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
