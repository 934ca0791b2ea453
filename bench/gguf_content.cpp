// Opening a GGUF model as the engine does before building it: the content
// (headers, merged metadata, architecture), the model shape, and the
// tokenizer and chat template read from the metadata; then one tokenizer
// round trip of a chat-sized text.
//
//   bench_gguf_content --gguf=/tmp/model.gguf [benchmark flags]
//
// Any GGUF file with "tokenizer.ggml.*" keys, for instance one written by
// tools/make_gguf.py --preset small --type Q4_K --vocab 151936 (the default
// model's vocabulary size, so the tokenizer conversion costs what it costs
// for the real model).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gguf/chat_template.h"
#include "gguf/content.h"
#include "gguf/gguf_tokenizer.h"
#include "tessra_core/io/mmap.h"
#include "utils/gguf_metadata.h"

namespace {

using namespace corrin_core;

std::string g_gguf_path;

gguf::Content open_content() {
  auto file = tessra_core::MappedFile::open(g_gguf_path);
  if (!file) throw std::runtime_error(file.error().message());
  std::vector<std::shared_ptr<const tessra_core::MappedFile>> readers;
  readers.push_back(std::make_shared<const tessra_core::MappedFile>(std::move(*file)));
  auto content = gguf::Content::from_readers(std::move(readers));
  if (!content) throw std::runtime_error(content.error().message());
  return std::move(*content);
}

// The tensor library's header read alone, for comparison with the content.
void BM_ReadHeader(benchmark::State& state) {
  auto file = tessra_core::MappedFile::open(g_gguf_path);
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto header = tessra_core::gguf_file::Content::read(file->span());
    benchmark::DoNotOptimize(header);
  }
}

void BM_OpenContent(benchmark::State& state) {
  for (auto _ : state) {
    auto content = open_content();
    auto config = utils::ContentConfig::from_content(content);
    benchmark::DoNotOptimize(config);
  }
}

void BM_TokenizerFromMetadata(benchmark::State& state) {
  auto content = open_content();
  for (auto _ : state) {
    auto tok = gguf::convert_gguf_to_hf_tokenizer(content);
    if (!tok) {
      state.SkipWithError(tok.error().message().c_str());
      return;
    }
    auto tmpl = gguf::get_gguf_chat_template(content);
    benchmark::DoNotOptimize(tmpl);
  }
}

void BM_TokenizerRoundTrip(benchmark::State& state) {
  auto content = open_content();
  auto tok = gguf::convert_gguf_to_hf_tokenizer(content);
  if (!tok) {
    state.SkipWithError(tok.error().message().c_str());
    return;
  }
  std::string text;
  while (text.size() < 4000)
    text += "<|im_start|>user\nHello world! How are you today? Ünïcode, tabs\tand 12345.<|im_end|>\n";
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tok->tokenizer->encode(text, false);
    auto back = tok->tokenizer->decode(*ids, false);
    if (!back || *back != text) {
      state.SkipWithError("the text did not survive the round trip");
      return;
    }
    tokens += ids->size();
  }
  state.counters["tokens/s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerFromMetadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gguf=", 7) == 0)
      g_gguf_path = argv[i] + 7;
    else
      rest.push_back(argv[i]);
  }
  if (g_gguf_path.empty()) {
    std::fprintf(stderr, "usage: %s --gguf=FILE [benchmark flags]\n", argv[0]);
    return 2;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
