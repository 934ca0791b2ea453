// Single-thread dot products of one quantized weight row against one Q8K
// activation row, the inner step of every quantized matmul: Q4K rows of 1536
// and 8960 values and Q6K rows of 1536 values (the default model's shapes),
// through vec_dot (the AVX2 kernel where the processor has AVX2 and FMA) and
// through vec_dot_unopt (the portable kernel), plus the four-row vec_dot_4.
//
// Counters: time_per_row is the time of one row's dot product, weight_bytes
// the weight bytes read per second. The rows stay in the L1/L2 cache, so this
// measures the kernels, not memory bandwidth.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/k_quants.h"

namespace {

using namespace tessra_core;

std::vector<float> gaussian(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = g(rng);
  return v;
}

template <class T>
std::vector<T> quantized_row(std::size_t n, uint32_t seed) {
  std::vector<T> row(n / GgmlType<T>::BLOCK_SIZE);
  GgmlType<T>::from_float(gaussian(n, seed), row);
  return row;
}

void set_counters(benchmark::State& state, std::size_t rows_per_iter, std::size_t bytes_per_iter,
                  const char* kernel) {
  using benchmark::Counter;
  // Seconds per row (shown with an SI prefix, "n" for ns) and weight bytes per
  // second (prefixes of 1000: "G/s" is 10^9 bytes per second).
  state.counters["time_per_row"] = Counter(static_cast<double>(rows_per_iter),
                                           Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["weight_bytes"] =
      Counter(static_cast<double>(bytes_per_iter), Counter::kIsIterationInvariantRate);
  const CpuFeatures f = cpu_features();
  std::string label = kernel;
  if (std::string(kernel) == "vec_dot" && !(f.avx2 && f.fma)) label += " (portable: no AVX2+FMA)";
  state.SetLabel(label);
}

enum class Road { Accelerated, Portable };

template <class T>
void BM_RowDot(benchmark::State& state, Road road) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto xs = quantized_row<T>(n, 1);
  const auto ys = quantized_row<BlockQ8K>(n, 2);
  for (auto _ : state) {
    float r = road == Road::Accelerated ? GgmlType<T>::vec_dot(n, xs, ys)
                                        : GgmlType<T>::vec_dot_unopt(n, xs, ys);
    benchmark::DoNotOptimize(r);
  }
  set_counters(state, 1, xs.size() * sizeof(T), road == Road::Accelerated ? "vec_dot" : "vec_dot_unopt");
}

template <class T>
void BM_FourRowDot(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto x0 = quantized_row<T>(n, 1);
  const auto x1 = quantized_row<T>(n, 3);
  const auto x2 = quantized_row<T>(n, 4);
  const auto x3 = quantized_row<T>(n, 5);
  const auto ys = quantized_row<BlockQ8K>(n, 2);
  for (auto _ : state) {
    auto r = GgmlType<T>::vec_dot_4(n, x0, x1, x2, x3, ys);
    benchmark::DoNotOptimize(r);
  }
  set_counters(state, 4, 4 * x0.size() * sizeof(T), "vec_dot");
}

void BM_Q4K(benchmark::State& state, Road road) { BM_RowDot<BlockQ4K>(state, road); }
void BM_Q6K(benchmark::State& state, Road road) { BM_RowDot<BlockQ6K>(state, road); }
void BM_Q4K_4rows(benchmark::State& state) { BM_FourRowDot<BlockQ4K>(state); }
void BM_Q6K_4rows(benchmark::State& state) { BM_FourRowDot<BlockQ6K>(state); }

BENCHMARK_CAPTURE(BM_Q4K, avx2, Road::Accelerated)->Arg(1536)->Arg(8960);
BENCHMARK_CAPTURE(BM_Q4K, portable, Road::Portable)->Arg(1536)->Arg(8960);
BENCHMARK_CAPTURE(BM_Q6K, avx2, Road::Accelerated)->Arg(1536);
BENCHMARK_CAPTURE(BM_Q6K, portable, Road::Portable)->Arg(1536);
BENCHMARK(BM_Q4K_4rows)->Arg(1536)->Arg(8960);
BENCHMARK(BM_Q6K_4rows)->Arg(1536);

}  // namespace

BENCHMARK_MAIN();
