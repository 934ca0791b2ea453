// The tool-call matcher on one streaming step, as the sampling step calls it:
// the prefix check and the call reading over the whole output so far.
// Outputs: 2 KB of plain answer text, and 1 KB of text followed by a Qwen
// call in XML form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corrin_core/tools.h"
#include "tools/matcher.h"

namespace {

using namespace corrin_core;

ToolCallingMatcher make_matcher() {
  Tool t;
  t.function.name = "get_weather";
  return ToolCallingMatcher::new_with_format(ToolChoice{ToolChoice::Auto{}}, std::vector<Tool>{t}).value();
}

std::string prose(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "The weather in Paris is mild today, with light wind. ";
  s.resize(bytes);
  return s;
}

void run(benchmark::State& state, const std::string& text) {
  const auto m = make_matcher();
  for (auto _ : state) {
    auto prefix = m.prefix_could_be_tool(text);
    auto calls = m.get_call_with_content(text);
    benchmark::DoNotOptimize(prefix);
    benchmark::DoNotOptimize(calls);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainAnswer(benchmark::State& state) { run(state, prose(2048)); }

void BM_AnswerWithQwenCall(benchmark::State& state) {
  run(state, prose(1024) +
                 "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
                 "<parameter=days>3</parameter>\n</function>\n</tool_call>");
}

BENCHMARK(BM_PlainAnswer);
BENCHMARK(BM_AnswerWithQwenCall);

}  // namespace

BENCHMARK_MAIN();
