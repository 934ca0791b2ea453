// The quantized matrix product of the default model's road: Q4K and Q6K
// weights times f32 activations through the repacked x86 road
// (try_matmul_f32: activations quantized to Q8K, the weight's sixteen-row
// tiles, units on the barrier pool).
//
//   decode/*   one activation row. Each iteration runs the product and then a
//              read-bandwidth loop over a buffer of the tiles' size on the same
//              pool, so that each finds the other's data in the caches, as a
//              model's weights find the rest of the model's. The time is the
//              product's. Counters: tile_bw = tile bytes the product reads per
//              second, stored_bw = the weight's block storage bytes per
//              second, read_bw = the loop's bytes per second, x_read =
//              tile_bw / read_bw, stored_x_read = stored_bw / read_bw.
//   quantize_row/*  one activation row of k values to Q8K (the first step of
//              every decoding product).
//   prompt/*   512 activation rows. Counter flops = 2 m n k per second;
//              compare with blis_f32/*, Tensor::matmul on the dequantized f32
//              weight (BLIS) with the same shapes.
//
// Thread count: the barrier pool takes TESSRA_NUM_THREADS (default: all cores)
// and BLIS TESSRA_POOL_NUM_THREADS; run once as is and once with both set to 2.
// Random weights are the library's own quantization of random floats (the
// 151936-row Q6K output projection repeats one quantized 4096-row slab).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/quantized/qmatmul.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/quantized/quantized.h"
#include "quantized/repack.h"
#include "tessra_core/tensor.h"
#include "tessra_core/thread_placement.h"

namespace {

using namespace tessra_core;

Vec<float> gaussian(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Vec<float> v(n);
  for (float& x : v) x = g(rng);
  return v;
}

// n x k weight of dtype: rows quantized from random floats, at most 4096
// distinct rows (repeated beyond).
std::shared_ptr<const QTensor> make_weight(GgmlDType dtype, std::size_t n, std::size_t k) {
  const std::size_t slab = std::min<std::size_t>(n, 4096);
  const Tensor w = Tensor::from_vec(gaussian(slab * k, 7), Shape{slab, k}, Device::cpu()).value();
  const QTensor q = QTensor::quantize(w, dtype).value();
  const std::span<const uint8_t> bytes = q.data().value();
  std::vector<uint8_t> all(bytes.size() / slab * n);
  for (std::size_t off = 0; off < all.size(); off += bytes.size()) {
    std::memcpy(all.data() + off, bytes.data(), std::min(bytes.size(), all.size() - off));
  }
  return std::make_shared<const QTensor>(
      qtensor_from_ggml(dtype, all, {n, k}, Device::cpu()).value());
}

struct Key {
  GgmlDType dtype;
  std::size_t n, k;
  bool operator<(const Key& o) const {
    return std::tie(dtype, n, k) < std::tie(o.dtype, o.n, o.k);
  }
};

// Weights are built once per process and packed before timing starts.
const QTensor& cached_weight(GgmlDType dtype, std::size_t n, std::size_t k) {
  static std::map<Key, std::shared_ptr<const QTensor>> cache;
  auto& slot = cache[Key{dtype, n, k}];
  if (!slot) {
    slot = make_weight(dtype, n, k);
    (void)slot->packed_cache().packed(dtype, slot->storage().cpu(), n, k);
  }
  return *slot;
}

std::size_t tile_bytes(GgmlDType dtype, std::size_t n, std::size_t k) {
  return (n / 16) * (k / 256) * (dtype == GgmlDType::Q4K ? sizeof(TileQ4K) : sizeof(TileQ6K));
}

void label(benchmark::State& state) {
  const auto lvl = level();
  state.SetLabel(std::string(lvl ? to_string(*lvl) : "no level") + ", " +
                 std::to_string(barrier_pool().num_workers() + 1) + " threads");
}

__attribute__((target("avx2"))) uint64_t read_chunk(const uint8_t* p, std::size_t bytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
    a0 = _mm256_xor_si256(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_xor_si256(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_xor_si256(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_xor_si256(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i a = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
  return static_cast<uint64_t>(_mm256_extract_epi64(a, 0) ^ _mm256_extract_epi64(a, 3));
}

// Reads the whole buffer once on the barrier pool, in chunks of 16 KiB, as the
// product's tasks read their tiles.
void read_all(const Vec<uint8_t>& buf) {
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (buf.size() + kChunk - 1) / kChunk;
  std::atomic<uint64_t> total{0};
  barrier_pool().execute_chunked(chunks, [&](std::size_t a, std::size_t b) {
    uint64_t x = 0;
    for (std::size_t c = a; c < b; ++c) {
      x ^= read_chunk(buf.data() + c * kChunk, std::min(kChunk, buf.size() - c * kChunk));
    }
    total.fetch_xor(x, std::memory_order_relaxed);
  });
  benchmark::DoNotOptimize(total.load());
}

double seconds(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void decode(benchmark::State& state, GgmlDType dtype) {
  const std::size_t n = state.range(0), k = state.range(1);
  const QTensor& w = cached_weight(dtype, n, k);
  const Vec<float> x = gaussian(k, 11);
  Vec<float> dst(n);
  const double tiles = double(tile_bytes(dtype, n, k));
  const double stored = double(w.storage().cpu().storage_size_in_bytes());
  Vec<uint8_t> buf(static_cast<std::size_t>(tiles) / 128 * 128);
  std::memset(buf.data(), 1, buf.size());
  double product_s = 0.0, read_s = 0.0;
  for (auto _ : state) {
    bool took = true;
    const double t = seconds([&] {
      took = try_matmul_f32(w.storage().cpu(), w.packed_cache(), {1, k, n}, x, dst);
    });
    if (!took) {
      state.SkipWithError("the repacked road declined");
      break;
    }
    benchmark::ClobberMemory();
    read_s += seconds([&] { read_all(buf); });
    product_s += t;
    state.SetIterationTime(t);
  }
  const double iters = double(state.iterations());
  const double read_bw = double(buf.size()) * iters / read_s;
  state.counters["tile_bw"] = tiles * iters / product_s;
  state.counters["stored_bw"] = stored * iters / product_s;
  state.counters["read_bw"] = read_bw;
  state.counters["x_read"] = tiles * iters / product_s / read_bw;
  state.counters["stored_x_read"] = stored * iters / product_s / read_bw;
  label(state);
}

void BM_decode_q4k(benchmark::State& s) { decode(s, GgmlDType::Q4K); }
void BM_decode_q6k(benchmark::State& s) { decode(s, GgmlDType::Q6K); }

void BM_prompt_q4k(benchmark::State& state) {
  const std::size_t m = 512, n = state.range(0), k = state.range(1);
  const QTensor& w = cached_weight(GgmlDType::Q4K, n, k);
  const Vec<float> x = gaussian(m * k, 11);
  Vec<float> dst(m * n);
  for (auto _ : state) {
    if (!try_matmul_f32(w.storage().cpu(), w.packed_cache(), {m, k, n}, x, dst)) {
      state.SkipWithError("the repacked road declined");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["flops"] =
      benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
  label(state);
}

// One activation row quantized to Q8K, as every decoding product starts.
void BM_quantize_row(benchmark::State& state) {
  const std::size_t k = state.range(0);
  const Vec<float> x = gaussian(k, 11);
  for (auto _ : state) {
    Vec<BlockQ8K> blocks = quantize_lhs(x, 1, k);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.counters["values"] =
      benchmark::Counter(double(k), benchmark::Counter::kIsIterationInvariantRate);
}

// x (512 x k) times the dequantized weight transposed, through BLIS.
void BM_blis_f32(benchmark::State& state) {
  const std::size_t n = state.range(0), k = state.range(1), m = 512;
  const QTensor& w = cached_weight(GgmlDType::Q4K, n, k);
  const Tensor wd = w.dequantize(Device::cpu()).value();
  const Tensor wt = wd.t().value();
  const Tensor x = Tensor::from_vec(gaussian(m * k, 11), Shape{m, k}, Device::cpu()).value();
  for (auto _ : state) {
    Tensor y = x.matmul(wt).value();
    benchmark::DoNotOptimize(y);
  }
  state.counters["flops"] =
      benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("BLIS, " + std::to_string(get_num_threads()) + " threads");
}

// Storage sizes of the decode weights: Q4K 8960 x 1536 is 7,741,440 bytes
// (10,321,920 in tiles); Q6K 151936 x 1536 is 191,439,360 (291,717,120 in tiles).
BENCHMARK(BM_decode_q4k)->Args({8960, 1536})->Args({1536, 8960})->UseManualTime();
BENCHMARK(BM_decode_q6k)->Args({151936, 1536})->UseManualTime();
BENCHMARK(BM_quantize_row)->Arg(1536)->Arg(8960)->UseRealTime();
BENCHMARK(BM_prompt_q4k)->Args({8960, 1536})->Args({1536, 8960})->UseRealTime();
BENCHMARK(BM_blis_f32)->Args({8960, 1536})->Args({1536, 8960})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
