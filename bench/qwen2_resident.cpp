// Resident memory of a GGUF model's weights: maps the file, reads every tensor
// in place, runs one single-token product through each matrix (which repacks
// the quantized ones, as the model's first decode step does), then a few more,
// and prints VmRSS from /proc/self/status after each stage against the file's
// size. Only the tensor library is involved, so no KV cache is counted.
//
//   bench_qwen2_resident MODEL.gguf [steps]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tessra_core/io/gguf_file.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/quantized/qmatmul.h"
#include "tessra_core/quantized/qtensor.h"

namespace {

using namespace tessra_core;

double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [steps]\n", argv[0]);
    return 2;
  }
  const int steps = argc > 2 ? std::atoi(argv[2]) : 4;
  auto opened = MappedFile::open(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto file = std::make_shared<const MappedFile>(std::move(*opened));
  const double file_mib = file->size() / 1048576.0;
  auto content = gguf_file::Content::read(file->span());
  if (!content) {
    std::fprintf(stderr, "%s\n", content.error().message().c_str());
    return 1;
  }
  std::printf("file %.1f MiB, rss at start %.1f MiB\n", file_mib, rss_mib());

  std::vector<QTensor> mats;
  for (const auto& [name, info] : content->tensor_infos) {
    auto q = info.read(file, content->data_offset, Device::cpu());
    if (!q) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), q.error().message().c_str());
      return 1;
    }
    if (q->shape().rank() == 2) mats.push_back(std::move(*q));
  }
  std::printf("after reading %zu matrices: rss %.1f MiB\n", mats.size(), rss_mib());

  auto step = [&]() -> bool {
    for (const QTensor& w : mats) {
      const std::size_t k = w.shape().dims().back();
      std::vector<float> x(k, 0.01f);
      auto xs = Tensor::from_slice(std::span<const float>(x), Shape{1, k}, Device::cpu());
      if (!xs || !qmatmul(w, *xs)) return false;
    }
    return true;
  };
  for (int s = 0; s < steps; ++s) {
    if (!step()) {
      std::fprintf(stderr, "product failed\n");
      return 1;
    }
    const double rss = rss_mib();
    std::printf("after product round %d: rss %.1f MiB (%.2fx the file)\n", s + 1, rss,
                rss / file_mib);
  }
  return 0;
}
