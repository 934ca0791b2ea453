// The GGUF linear layer on the default model's road: a Q4K projection of the
// 1.5B model's width (1536 x 1536) and its MLP up projection (8960 x 1536)
// through GgufMatMul::forward, beside the bare quantized product
// (tessra_core::qmatmul) of the same weight, so the layer's own cost (type
// checks, statistics look-up, bias) shows as the difference.
//
//   layer/<rows>/<out>      GgufMatMul::forward, F32 activations [1, rows, 1536], with bias
//   layer_nobias/<rows>/<out> the same layer without a bias
//   bare/<rows>/<out>       tessra_core::qmatmul on the same weight and input, no bias
//   layer_bf16/<rows>/<out> the layer given BF16 activations (converted to F32 and back)
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "corrin_quant/gguf.h"
#include "tessra_core/quantized/qmatmul.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/tensor.h"

namespace {

using namespace tessra_core;
using corrin_quant::GgufConfig;
using corrin_quant::GgufMatMul;

constexpr std::size_t kIn = 1536;

Tensor gaussian(const Shape& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  Vec<float> v(shape.elem_count());
  for (float& x : v) x = dist(rng);
  return *Tensor::from_vec<float>(std::move(v), shape, Device::cpu());
}

struct Setup {
  std::shared_ptr<const QTensor> q;
  std::unique_ptr<GgufMatMul> layer;
  Tensor x;
};

Setup make(std::size_t rows, std::size_t out, bool bias = true) {
  auto q = std::make_shared<const QTensor>(*QTensor::quantize(gaussian(Shape{out, kIn}, 1), GgmlDType::Q4K));
  auto layer = std::make_unique<GgufMatMul>(*GgufMatMul::new_(GgufConfig{q, bias ? std::optional<Tensor>(gaussian(Shape{out}, 2)) : std::nullopt}));
  return Setup{q, std::move(layer), gaussian(Shape{1, rows, kIn}, 3)};
}

void BM_layer(benchmark::State& state) {
  const Setup s = make(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(s.layer->forward(s.x));
}

void BM_layer_nobias(benchmark::State& state) {
  const Setup s = make(state.range(0), state.range(1), false);
  for (auto _ : state) benchmark::DoNotOptimize(s.layer->forward(s.x));
}

void BM_bare(benchmark::State& state) {
  const Setup s = make(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(qmatmul(*s.q, s.x));
}

void BM_layer_bf16(benchmark::State& state) {
  const Setup s = make(state.range(0), state.range(1));
  const Tensor x16 = *s.x.to_dtype(DType::BF16);
  for (auto _ : state) benchmark::DoNotOptimize(s.layer->forward(x16));
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int rows : {1, 64}) {
    for (int out : {1536, 8960}) b->Args({rows, out});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_layer)->Apply(shapes);
BENCHMARK(BM_layer_nobias)->Apply(shapes);
BENCHMARK(BM_bare)->Apply(shapes);
BENCHMARK(BM_layer_bf16)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
