// The default model's speed on the CPU, on a generated Qwen2 GGUF file:
//
//  - generation: rounds of 128 tokens after a short prompt, each picked by the
//    engine's sampler with the chat application's settings (temperature 0.7,
//    top-p 0.95, top-k 1, so the same tokens every round), each step
//    followed by a plain read of as many bytes as one step's products read
//    (the repacked tiles where a product reads tiles, else the stored
//    weight), so both see the same machine load;
//  - the part of a step outside the matrix products: the step's products
//    replayed alone on one token right after it, subtracted from it. The
//    replay is preceded by a read loop as the step is: products that start
//    right after a read loop run markedly slower than ones that follow the
//    step's own products, and that difference belongs to neither;
//  - resident memory after load and after the first answer, against the file
//    size plus the key-value cache then held;
//  - a long prompt: time to the first token, tokens per second, and the
//    products of block 0 at that many rows against the f32 GEMM library on
//    the dequantized weights, alternately: the tensor library's own f32
//    product (BLIS) and OpenBLAS's sgemm (its kernels as it chooses them for
//    this processor; OPENBLAS_CORETYPE overrides the choice), opened at run
//    time and skipped when it is not installed.
//
//   bench_qwen2_decode MODEL.gguf [rounds] [prompt_tokens] [tokens]
//
// A prompt_tokens of 0 skips the long-prompt parts.
// The thread count is the tensor library's (TESSRA_NUM_THREADS); the read loop
// uses the same number of threads. Weights are random, so only speed means
// anything here.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "corrin_core/rng.h"
#include "corrin_core/sampler.h"
#include "device_map/mappers.h"
#include "gguf/content.h"
#include "models/quantized_qwen.h"
#include "quantized/repack.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/thread_placement.h"
#include "utils/progress.h"

namespace {

using corrin_core::models::quantized_qwen::LayerWeights;
using corrin_core::models::quantized_qwen::ModelWeights;
using corrin_quant::QuantMethodPtr;
using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Shape;
using tessra_core::Tensor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
}

// The bytes one product of this weight reads: its tiles once repacked, else
// the stored blocks.
std::size_t read_bytes(const tessra_core::QTensor& q) {
  if (const tessra_core::PackedX86* p = q.packed_cache().packed_if_ready()) {
    switch (p->dtype()) {
      case tessra_core::GgmlDType::Q4K:
        return p->size() * sizeof(tessra_core::TileQ4K);
      case tessra_core::GgmlDType::Q6K:
        return p->size() * sizeof(tessra_core::TileQ6K);
      default:
        return p->size() * sizeof(tessra_core::TileQ8_0);
    }
  }
  return q.data().value().size();
}

template <class F>
void for_each_step_weight(const ModelWeights& m, F&& f) {
  for (const auto& l : m.layers()) {
    for (const auto* p : {&l.attn_q, &l.attn_k, &l.attn_v, &l.attn_output, &l.mlp.gate,
                          &l.mlp.up, &l.mlp.down})
      if (auto q = (*p)->get_qtensor()) f(*q);
  }
  if (auto q = m.output()->get_qtensor()) f(*q);
}

// Sums `buf` in `threads` slices; returns the sum so nothing is optimised away.
uint64_t read_all(const std::vector<uint64_t>& buf, std::size_t threads) {
  std::vector<uint64_t> sums(threads, 0);
  std::vector<std::thread> pool;
  const std::size_t per = buf.size() / threads;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const uint64_t* p = buf.data() + t * per;
      const std::size_t n = t + 1 == threads ? buf.size() - t * per : per;
      uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        a0 += p[i];
        a1 += p[i + 1];
        a2 += p[i + 2];
        a3 += p[i + 3];
      }
      for (; i < n; ++i) a0 += p[i];
      sums[t] = a0 + a1 + a2 + a3;
    });
  }
  for (auto& th : pool) th.join();
  return std::accumulate(sums.begin(), sums.end(), uint64_t{0});
}

Tensor ids(std::span<const uint32_t> v) {
  return Tensor::from_slice(v, Shape{1, v.size()}, Device::cpu()).value();
}

std::vector<uint32_t> prompt_ids(std::size_t n, uint32_t seed) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (seed + 7919u * i) % 150000u;
  return v;
}

void reset_cache(const ModelWeights& m) {
  auto g = m.cache.normal();
  for (auto& c : g->caches) c.reset();
}

std::size_t kv_cache_bytes(const ModelWeights& m) {
  std::size_t n = 0;
  auto g = m.cache.normal();
  for (const auto& c : g->caches) {
    if (const auto* s = c.single()) {
      if (s->k.buffer) n += s->k.buffer->elem_count() * tessra_core::byte_size(s->k.buffer->dtype());
      if (s->v.buffer) n += s->v.buffer->elem_count() * tessra_core::byte_size(s->v.buffer->dtype());
    }
  }
  return n;
}

// The next token from a step's logits, as the chat application picks it.
uint32_t pick(const Tensor& logits, std::span<const uint32_t> context) {
  static const corrin_core::Sampler sampler =
      corrin_core::Sampler::create(0.7, 0, nullptr, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, 1, 0.95, 0.0, {}, {})
          .value();
  static const corrin_core::SharedRng rng = corrin_core::make_shared_rng(0);
  auto picked = sampler.sample(logits.flatten_all().value(), context, false, rng, false);
  if (!picked) {
    std::fprintf(stderr, "%s\n", picked.error().message().c_str());
    std::exit(1);
  }
  return picked->token;
}

// The matrix products of one decode step alone, on one token, as the model
// runs them.
void step_products(const ModelWeights& m, const Tensor& x, const Tensor& a) {
  for (const LayerWeights& l : m.layers()) {
    (void)corrin_core::models::shared_input_products(
        {l.attn_q.get(), l.attn_k.get(), l.attn_v.get()}, x)
        .value();
    (void)l.attn_output->forward(x).value();
    (void)corrin_core::models::shared_input_products({l.mlp.gate.get(), l.mlp.up.get()}, x)
        .value();
    (void)l.mlp.down->forward(a).value();
  }
  (void)m.output()->forward(x).value();
}

Tensor filled(std::size_t rows, std::size_t cols, float v) {
  std::vector<float> data(rows * cols);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = v * static_cast<float>((i * 37) % 101) / 101.0f - v / 2;
  return Tensor::from_slice(std::span<const float>(data), Shape{1, rows, cols}, Device::cpu())
      .value();
}

// OpenBLAS's row-major sgemm and its settings, opened at run time.
struct OpenBlas {
  using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*,
                         int, float, float*, int);
  Sgemm sgemm = nullptr;
  void (*set_threads)(int) = nullptr;
  char* (*corename)() = nullptr;

  static OpenBlas open() {
    OpenBlas b;
    void* h = dlopen(BENCH_OPENBLAS_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (h == nullptr) return b;
    b.sgemm = reinterpret_cast<Sgemm>(dlsym(h, "cblas_sgemm"));
    b.set_threads = reinterpret_cast<void (*)(int)>(dlsym(h, "openblas_set_num_threads"));
    b.corename = reinterpret_cast<char* (*)()>(dlsym(h, "openblas_get_corename"));
    if (!b.sgemm || !b.set_threads || !b.corename) b.sgemm = nullptr;
    return b;
  }
  // CBLAS's enumeration values.
  static constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [rounds] [prompt_tokens] [tokens]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t prompt = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512;
  const std::size_t gen_tokens = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 128;
  const std::size_t threads = tessra_core::tessra_num_threads();

  auto file = tessra_core::MappedFile::open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  const double file_mib = file->size() / 1048576.0;
  auto content = corrin_core::gguf::Content::from_readers(
      {std::make_shared<const tessra_core::MappedFile>(std::move(*file))});
  if (!content) {
    std::fprintf(stderr, "%s\n", content.error().message().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  corrin_core::SilentLoadGuard quiet;
  auto model = ModelWeights::from_gguf(
      std::move(*content), Device::cpu(),
      std::make_unique<corrin_core::DummyDeviceMapper>(Device::cpu()),
      corrin_core::utils::AttentionImplementation::Eager, DType::F32);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const double rss_load = rss_mib();
  std::printf("threads %zu, load %.2f s, file %.1f MiB, rss after load %.1f MiB\n", threads,
              seconds_since(t0), file_mib, rss_load);

  // The short prompt of every generation round; the first one also packs
  // every weight's tiles.
  constexpr std::size_t kShort = 16;
  const std::vector<uint32_t> short_prompt = prompt_ids(kShort, 1);
  auto run_prompt = [&](std::span<const uint32_t> p) {
    reset_cache(*model);
    std::vector<std::size_t> off = {0};
    auto logits = model->forward(ids(p), off, {{p.size() - 1, 1}}).value();
    return pick(logits, p);
  };
  (void)run_prompt(short_prompt);

  std::size_t file_bytes = 0, bytes = 0;
  for_each_step_weight(*model, [&](const tessra_core::QTensor& q) {
    file_bytes += q.data().value().size();
    bytes += read_bytes(q);
  });
  std::vector<uint64_t> buf(bytes / sizeof(uint64_t));
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  std::printf("bytes one decode step reads: %.1f MiB (%.1f MiB stored in the file)\n",
              bytes / 1048576.0, file_bytes / 1048576.0);

  // Generation rounds: each step, then the read loop, then (every fourth
  // step) the step's products alone.
  const std::size_t h = model->layers()[0].n_head * model->layers()[0].head_dim;
  const std::size_t ffn = model->layers()[0].mlp.down->get_qtensor()->shape().dims().back();
  const Tensor x1 = filled(1, h, 0.02f);
  const Tensor a1 = filled(1, ffn, 0.02f);
  std::vector<double> step, read, products, outside, round_rate;
  double rss_answer = 0.0;
  std::size_t kv_answer = 0;
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    uint32_t next = run_prompt(short_prompt);
    std::size_t pos = kShort;
    double total = 0.0;
    for (std::size_t i = 0; i < gen_tokens; ++i) {
      std::vector<std::size_t> off = {pos};
      const uint32_t one[] = {next};
      auto t = Clock::now();
      auto logits = model->forward(ids(one), off, {{0, 1}});
      if (!logits) {
        std::fprintf(stderr, "%s\n", logits.error().message().c_str());
        return 1;
      }
      next = pick(*logits, one);
      const double dt = seconds_since(t);
      total += dt;
      step.push_back(dt);
      ++pos;
      if (i % 4 == 0) {
        // Right after the step, so that both meet the same load, and after a
        // read loop of its own, so that both start from the same state.
        sink += read_all(buf, threads);
        t = Clock::now();
        step_products(*model, x1, a1);
        const double pt = seconds_since(t);
        products.push_back(pt);
        outside.push_back(dt - pt);
      }
      t = Clock::now();
      sink += read_all(buf, threads);
      read.push_back(seconds_since(t));
    }
    round_rate.push_back(gen_tokens / total);
    std::printf("round %d: %zu tokens, %.2f tok/s\n", r + 1, gen_tokens, gen_tokens / total);
    if (r == 0) {
      rss_answer = rss_mib() - buf.size() * sizeof(uint64_t) / 1048576.0;
      kv_answer = kv_cache_bytes(*model);
    }
  }
  const double d = median(step), rd = median(read), pr = median(products),
               out = median(outside);
  std::printf("generation: %.2f tok/s (median of rounds)\n", median(round_rate));
  std::printf("decode step: %.2f ms (%.1f GB/s of what it reads)\n", d * 1e3, bytes / d / 1e9);
  std::printf("read loop:   %.2f ms (%.1f GB/s)\n", rd * 1e3, bytes / rd / 1e9);
  std::printf("decode / read-loop speed ratio: %.2f\n", rd / d);
  std::printf(
      "products alone: %.2f ms; outside the products (median of step minus its products "
      "replayed right after it, each after a read loop): %.2f ms (%.1f%% of the step)\n",
      pr * 1e3, out * 1e3, 100.0 * out / d);
  const double kv_mib = kv_answer / 1048576.0;
  std::printf(
      "rss after the first answer (read buffer excluded): %.1f MiB, KV cache %.1f MiB: %.2fx "
      "(file + KV cache)\n",
      rss_answer, kv_mib, rss_answer / (file_mib + kv_mib));

  if (prompt == 0) return sink == 42 ? 3 : 0;

  // The long prompt: time to the first token (forward plus the pick).
  std::vector<double> ttft;
  for (int r = 0; r < std::max(rounds, 3); ++r) {
    const std::vector<uint32_t> p = prompt_ids(prompt, 5 + r);
    auto t = Clock::now();
    (void)run_prompt(p);
    ttft.push_back(seconds_since(t));
  }
  const double p = median(ttft);
  std::printf("prompt of %zu tokens: first token after %.3f s (%.1f tok/s)\n", prompt, p,
              prompt / p);

  // Block 0's products at `prompt` rows against the f32 GEMM library on the
  // dequantized weights, alternately.
  {
    const LayerWeights& l = model->layers()[0];
    struct Mat {
      const char* name;
      const QuantMethodPtr* layer;
      Tensor dense;    // (n, k), row-major
      Tensor dense_t;  // (k, n), row-major
    };
    std::vector<Mat> mats;
    for (auto [name, layer] :
         {std::pair{"attn_q", &l.attn_q}, {"attn_k", &l.attn_k}, {"attn_v", &l.attn_v},
          {"attn_output", &l.attn_output}, {"ffn_gate", &l.mlp.gate}, {"ffn_up", &l.mlp.up},
          {"ffn_down", &l.mlp.down}}) {
      Tensor w = (*layer)->get_qtensor()->dequantize(Device::cpu()).value();
      Tensor wt = w.t().value().contiguous().value();
      mats.push_back({name, layer, std::move(w), std::move(wt)});
    }
    const OpenBlas ob = OpenBlas::open();
    if (ob.sgemm) ob.set_threads(static_cast<int>(threads));
    std::printf("products at %zu rows (block 0), GFLOP/s: quantized | tensor library f32 (BLIS) | "
                "OpenBLAS sgemm (%s kernels)\n",
                prompt, ob.sgemm ? ob.corename() : "no OpenBLAS:");
    double q_total = 0, b_total = 0, o_total = 0, flops_total = 0;
    for (const Mat& mt : mats) {
      const std::size_t n = mt.dense.dims()[0], k = mt.dense.dims()[1];
      const Tensor x = filled(prompt, k, 0.5f);
      const Tensor x2 = x.reshape(Shape{prompt, k}).value();
      const std::vector<float> xv = x2.flatten_all().value().to_vec1<float>().value();
      const std::vector<float> wv = mt.dense.flatten_all().value().to_vec1<float>().value();
      std::vector<float> out(prompt * n);
      std::vector<double> tq, tb, to;
      for (int r = 0; r < 5; ++r) {
        auto t = Clock::now();
        (void)(*mt.layer)->forward(x).value();
        tq.push_back(seconds_since(t));
        t = Clock::now();
        (void)x2.matmul(mt.dense_t).value();
        tb.push_back(seconds_since(t));
        t = Clock::now();
        if (ob.sgemm) {
          ob.sgemm(OpenBlas::kRowMajor, OpenBlas::kNoTrans, OpenBlas::kTrans,
                   static_cast<int>(prompt), static_cast<int>(n), static_cast<int>(k), 1.0f,
                   xv.data(), static_cast<int>(k), wv.data(), static_cast<int>(k), 0.0f,
                   out.data(), static_cast<int>(n));
        }
        to.push_back(seconds_since(t));
      }
      const double flops = 2.0 * prompt * k * n;
      const double mq = median(tq), mb = median(tb), mo = median(to);
      q_total += mq;
      b_total += mb;
      o_total += mo;
      flops_total += flops;
      std::printf("  %-12s %5zux%-5zu %7.1f | %7.1f | %7.1f   quantized/OpenBLAS %.2fx\n",
                  mt.name, n, k, flops / mq / 1e9, flops / mb / 1e9, flops / mo / 1e9, mo / mq);
    }
    std::printf("  block total            %7.1f | %7.1f | %7.1f   quantized/OpenBLAS %.2fx, "
                "quantized/BLIS %.2fx\n",
                flops_total / q_total / 1e9, flops_total / b_total / 1e9,
                flops_total / o_total / 1e9, o_total / q_total, b_total / q_total);
  }
  return sink == 42 ? 3 : 0;
}
