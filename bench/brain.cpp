// The brain's per-answer text work: the sanitiser over a hand-off sized text,
// the identity scrubber fed an answer word by word, and a conversation write.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brain/scrubber.h"
#include "brain/sessions.h"
#include "sanitise/sanitise.h"

namespace {

std::string answer_text(std::size_t words) {
  const char* pool[] = {"The", "river", "runs", "north", "past", "the", "old", "mill,", "and", "then", "turns.", "It",
                        "is", "about", "3.5", "km", "long."};
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    s += pool[i % (sizeof pool / sizeof *pool)];
    s += ' ';
  }
  return s;
}

void BM_Sanitise(benchmark::State& state) {
  std::string text = answer_text(static_cast<std::size_t>(state.range(0))) +
                     " mail ana@example.com, card 4111 1111 1111 1111, call +44 20 7946 0958.";
  for (auto _ : state) benchmark::DoNotOptimize(zorel_zorel_lib::sanitise(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sanitise)->Arg(50)->Arg(400);

void BM_ScrubberPerWord(benchmark::State& state) {
  std::string text = answer_text(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size();) {
    auto sp = text.find(' ', at);
    std::size_t end = sp == std::string::npos ? text.size() : sp + 1;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  for (auto _ : state) {
    zorel_zorel_lib::brain::Scrubber s;
    for (const auto& p : pieces) benchmark::DoNotOptimize(s.push(p));
    benchmark::DoNotOptimize(s.flush());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pieces.size()));
}
BENCHMARK(BM_ScrubberPerWord)->Arg(50)->Arg(400);

void BM_RecordIntoAConversation(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "zorel-bench-sessions";
  std::filesystem::remove_all(dir);
  zorel_zorel_lib::brain::Conversations store(dir);
  std::string id = store.start();
  std::string answer = answer_text(120);
  for (int i = 0; i < state.range(0); ++i)
    (void)store.record(id, "question", answer, "1.0s", zorel_zorel_lib::brain::Brain::Device);
  for (auto _ : state)
    benchmark::DoNotOptimize(store.record(id, "question", answer, "1.0s", zorel_zorel_lib::brain::Brain::Device));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordIntoAConversation)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
