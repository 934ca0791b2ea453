// Opening a GGUF model file and building every weight as a QTensor, and one
// decode-sized product (a single activation row) through QMatMul.
//
//   bench_gguf_open --gguf=/tmp/model.gguf [benchmark flags]
//
// The file is any GGUF file, for instance one written by
// tools/make_gguf.py --preset qwen2.5-1.5b --type Q4_K (about 1 GB). Tensors
// are borrowed from the memory mapping, so opening should touch little more
// than the header and directory: the counters report the growth of the
// resident set (VmRSS) and of its anonymous part (RssAnon), in MiB, between
// before the open and after the last tensor was built.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tessra_core/io/mmap.h"
#include "tessra_core/io/gguf_file.h"
#include "tessra_core/quantized/qmatmul.h"
#include "tessra_core/quantized/qtensor.h"

namespace {

using namespace tessra_core;

std::string g_gguf_path;

// A field of /proc/self/status in kB ("VmRSS", "RssAnon"), 0 when missing.
double status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return 0.0;
}

void BM_GgufOpenAndBuildTensors(benchmark::State& state) {
  if (g_gguf_path.empty()) {
    state.SkipWithError("no file: pass --gguf=PATH");
    return;
  }
  double rss_growth = 0, anon_growth = 0;
  std::size_t tensors = 0, bytes = 0;
  for (auto _ : state) {
    const double rss0 = status_kb("VmRSS");
    const double anon0 = status_kb("RssAnon");
    auto opened = MappedFile::open(g_gguf_path);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    auto file = std::make_shared<const MappedFile>(std::move(*opened));
    auto content = gguf_file::Content::read(file->span());
    if (!content) {
      state.SkipWithError(content.error().message().c_str());
      return;
    }
    std::vector<QTensor> built;
    built.reserve(content->tensor_infos.size());
    bytes = 0;
    for (const auto& [name, info] : content->tensor_infos) {
      auto t = info.read(file, content->data_offset, Device::cpu());
      if (!t) {
        state.SkipWithError((name + ": " + t.error().message()).c_str());
        return;
      }
      bytes += t->data().value().size();
      built.push_back(std::move(*t));
    }
    tensors = built.size();
    rss_growth = (status_kb("VmRSS") - rss0) / 1024.0;
    anon_growth = (status_kb("RssAnon") - anon0) / 1024.0;
    benchmark::DoNotOptimize(built.data());
    state.PauseTiming();
    built.clear();
    file.reset();
    state.ResumeTiming();
  }
  state.counters["tensors"] = static_cast<double>(tensors);
  state.counters["weight_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["rss_growth_MiB"] = rss_growth;
  state.counters["anon_growth_MiB"] = anon_growth;
}
BENCHMARK(BM_GgufOpenAndBuildTensors)->Unit(benchmark::kMillisecond);

// The default model's largest projection at decode time: one row of 1536
// values times a Q4K weight of 8960 rows, on every thread of the pool.
void BM_Q4KDecodeRow(benchmark::State& state) {
  constexpr std::size_t n = 8960, k = 1536;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Vec<float> w(n * k), x(k);
  for (float& v : w) v = dist(rng);
  for (float& v : x) v = dist(rng);
  const Tensor wt = Tensor::from_vec(std::move(w), Shape{n, k}, Device::cpu()).value();
  const QMatMul layer =
      QMatMul::from_qtensor(QTensor::quantize(wt, GgmlDType::Q4K).value()).value();
  const Tensor xs = Tensor::from_vec(std::move(x), Shape{1, k}, Device::cpu()).value();
  for (auto _ : state) {
    Tensor y = layer.forward(xs).value();
    benchmark::DoNotOptimize(y);
  }
  const double weight_bytes = static_cast<double>(n * k / 256 * 144);
  state.counters["weight_GBps"] = benchmark::Counter(
      weight_bytes * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Q4KDecodeRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gguf=", 7) == 0) {
      g_gguf_path = argv[i] + 7;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
