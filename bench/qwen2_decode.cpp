// The default model's speed on the CPU: one decode step of a Qwen2 GGUF file
// against a plain read of as many bytes as the step's weights, alternately in
// one process, and a long prompt in tokens per second.
//
//   bench_qwen2_decode MODEL.gguf [rounds] [prompt_tokens]
//
// The thread count is the tensor library's (TESSRA_NUM_THREADS); the read loop
// uses the same number of threads. Weights are random, so only speed means
// anything here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "device_map/mappers.h"
#include "gguf/content.h"
#include "models/quantized_qwen.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/thread_placement.h"
#include "utils/progress.h"

namespace {

using corrin_core::models::quantized_qwen::ModelWeights;
using tessra_core::Device;
using tessra_core::Tensor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bytes every decode step reads: each projection's stored weight and the
// output head.
std::size_t step_weight_bytes(const ModelWeights& m) {
  std::size_t n = 0;
  auto add = [&](const corrin_quant::QuantMethodPtr& l) {
    if (auto q = l->get_qtensor()) n += q->data().value().size();
  };
  for (const auto& l : m.layers()) {
    for (const auto* p : {&l.attn_q, &l.attn_k, &l.attn_v, &l.attn_output, &l.mlp.gate,
                          &l.mlp.up, &l.mlp.down})
      add(*p);
  }
  add(m.output());
  return n;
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

Tensor ids(std::size_t n, uint32_t seed) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (seed + 7919u * i) % 150000u;
  return Tensor::from_slice(std::span<const uint32_t>(v), tessra_core::Shape{1, n}, Device::cpu())
      .value();
}

void reset_cache(const ModelWeights& m) {
  auto g = m.cache.normal();
  for (auto& c : g->caches) c.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [rounds] [prompt_tokens]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::size_t prompt = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512;
  const std::size_t threads = tessra_core::tessra_num_threads();

  auto file = tessra_core::MappedFile::open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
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
      corrin_core::utils::AttentionImplementation::Eager, tessra_core::DType::F32);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  std::printf("threads %zu, load %.2f s\n", threads, seconds_since(t0));

  const std::size_t bytes = step_weight_bytes(*model);
  std::vector<uint64_t> buf(bytes / sizeof(uint64_t));
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  std::printf("weight bytes per decode step: %.1f MiB\n", bytes / 1048576.0);

  // A short prompt so decode steps attend over a realistic little cache.
  constexpr std::size_t kWarm = 32;
  auto start_sequence = [&] {
    reset_cache(*model);
    std::vector<std::size_t> off = {0};
    (void)model->forward(ids(kWarm, 1), off, {{kWarm - 1, 1}}).value();
  };
  start_sequence();
  std::size_t pos = kWarm;
  std::vector<double> decode, read;
  uint64_t sink = 0;
  for (int r = -2; r < rounds; ++r) {  // two warm-up rounds
    if (pos >= kWarm + 64) {
      start_sequence();
      pos = kWarm;
    }
    std::vector<std::size_t> off = {pos};
    Tensor one = ids(1, static_cast<uint32_t>(pos));
    auto t = Clock::now();
    auto logits = model->forward(one, off, {{0, 1}});
    const double dt = seconds_since(t);
    if (!logits) {
      std::fprintf(stderr, "%s\n", logits.error().message().c_str());
      return 1;
    }
    ++pos;
    t = Clock::now();
    sink += read_all(buf, threads);
    const double rt = seconds_since(t);
    if (r >= 0) {
      decode.push_back(dt);
      read.push_back(rt);
    }
  }
  const double d = median(decode), rd = median(read);
  std::printf("decode step: %.2f ms (%.2f tok/s, %.1f GB/s of weights)\n", d * 1e3, 1.0 / d,
              bytes / d / 1e9);
  std::printf("read loop:   %.2f ms (%.1f GB/s)\n", rd * 1e3, bytes / rd / 1e9);
  std::printf("decode / read-loop speed ratio: %.2f\n", rd / d);

  // Where a decode step's time goes: the projections of block 0 and the
  // output head on one token.
  {
    const auto& l = model->layers()[0];
    const std::size_t h = model->layers()[0].n_head * model->layers()[0].head_dim;
    std::vector<float> xv(h, 0.01f);
    Tensor x = Tensor::from_slice(std::span<const float>(xv), tessra_core::Shape{1, 1, h},
                                  Device::cpu())
                   .value();
    auto time_layer = [&](const char* name, const corrin_quant::QuantMethodPtr& layer,
                          const Tensor& in) {
      std::vector<double> ts;
      for (int r = 0; r < 7; ++r) {
        auto t = Clock::now();
        (void)layer->forward(in).value();
        ts.push_back(seconds_since(t));
      }
      const auto q = layer->get_qtensor();
      std::printf("  %-12s %8.3f ms  %s\n", name, median(ts) * 1e3,
                  q ? tessra_core::to_string(*q).c_str() : "dense");
    };
    std::printf("one token through single layers:\n");
    time_layer("attn_q", l.attn_q, x);
    time_layer("attn_k", l.attn_k, x);
    time_layer("attn_v", l.attn_v, x);
    time_layer("attn_output", l.attn_output, x);
    time_layer("ffn_gate", l.mlp.gate, x);
    time_layer("ffn_up", l.mlp.up, x);
    std::vector<float> av(8960, 0.01f);
    Tensor a = Tensor::from_slice(std::span<const float>(av), tessra_core::Shape{1, 1, av.size()},
                                  Device::cpu())
                   .value();
    if (l.mlp.down->get_qtensor() &&
        l.mlp.down->get_qtensor()->shape().dims().back() == av.size())
      time_layer("ffn_down", l.mlp.down, a);
    time_layer("output", model->output(), x);
    {
      const tessra_core::QTensor* w[] = {l.mlp.gate->get_qtensor().get(),
                                         l.mlp.up->get_qtensor().get()};
      std::vector<double> ts;
      bool taken = false;
      for (int r = 0; r < 7; ++r) {
        auto t = Clock::now();
        taken = tessra_core::QTensor::gemv_fused_shared_lhs(w, x).value().has_value();
        ts.push_back(seconds_since(t));
      }
      std::printf("  gate+up fused %6.3f ms  (fused road %s)\n", median(ts) * 1e3,
                  taken ? "taken" : "declined");
    }
    // The same over every block, so the weights stream from memory as in a
    // real step: each projection on its own against the shared-input road.
    std::vector<double> sep, fus;
    for (int r = 0; r < 9; ++r) {
      auto t = Clock::now();
      for (const auto& b : model->layers()) {
        (void)b.mlp.gate->forward(x).value();
        (void)b.mlp.up->forward(x).value();
      }
      sep.push_back(seconds_since(t));
      t = Clock::now();
      for (const auto& b : model->layers())
        (void)corrin_core::models::shared_input_products({b.mlp.gate.get(), b.mlp.up.get()}, x)
            .value();
      fus.push_back(seconds_since(t));
    }
    std::printf("  gate+up of all blocks: %.2f ms one by one, %.2f ms shared input\n",
                median(sep) * 1e3, median(fus) * 1e3);
  }

  std::vector<double> pp;
  for (int r = 0; r < 3; ++r) {
    reset_cache(*model);
    std::vector<std::size_t> off = {0};
    auto t = Clock::now();
    auto logits = model->forward(ids(prompt, 5 + r), off, {{prompt - 1, 1}});
    const double dt = seconds_since(t);
    if (!logits) {
      std::fprintf(stderr, "%s\n", logits.error().message().c_str());
      return 1;
    }
    pp.push_back(dt);
  }
  const double p = median(pp);
  std::printf("prompt of %zu tokens: %.2f s (%.1f tok/s)\n", prompt, p, prompt / p);
  return sink == 42 ? 3 : 0;
}
