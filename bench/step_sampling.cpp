// One decoding step's sampling and finishing for a batch of 1, 2, 4 and 8
// streaming sequences over a 151,936-token vocabulary (temperature 0.7,
// top-k 40, top-p 0.9): one sequence draws inline, several on the
// work-stealing pool. Each step streams one piece per sequence on its channel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "pipeline/sampling.h"
#include "tessra_core/device.h"
#include "tessra_core/shape.h"

namespace {

using namespace corrin_core;

constexpr std::size_t kVocab = 151936;

class Pieces final : public GrammarParserFactory {
 public:
  std::vector<uint8_t> token_bytes(uint32_t token, bool) const override {
    const std::string s = "t" + std::to_string(token % 1000) + " ";
    return {s.begin(), s.end()};
  }
  GrammarResult<std::shared_ptr<const GrammarParser>> create_parser(const TopLevelGrammar&) const override {
    return tl::unexpected(std::string("no grammars here"));
  }
};

class BenchPipeline final : public SamplingPipeline {
 public:
  SamplingMetadata get_metadata() const override { return {{0}, factory, 1u << 30}; }
  std::string name() const override { return "bench"; }
  std::shared_ptr<const Tokenizer> tokenizer() const override { return nullptr; }
  void reset_non_granular_state() override {}
  std::optional<RecurrentSnapshots> snapshot_recurrent_state(const Sequence&) override { return std::nullopt; }
  std::shared_ptr<const GrammarParserFactory> factory = std::make_shared<Pieces>();
};

class NoPrefixCache final : public PrefixCacher {
 public:
  void add_sequence(Sequence&, std::optional<RecurrentSnapshots>) override {}
  tessra_core::Result<std::size_t> evict_caches() override { return std::size_t{0}; }
};

void BM_StepSampling(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<tessra_core::Tensor> logits;
  for (std::size_t i = 0; i < batch; ++i) {
    tessra_core::Vec<float> row(kVocab);
    for (auto& x : row) x = dist(gen);
    row[0] = -100.0f;  // never the end-of-sequence token
    logits.push_back(tessra_core::Tensor::from_vec(std::move(row), tessra_core::Shape{1, 1, kVocab},
                                                   tessra_core::Device::cpu())
                         .value());
  }
  BenchPipeline pipeline;
  NoPrefixCache cache;
  auto rng = make_shared_rng(0);
  std::deque<SharedGroup> groups;
  std::vector<rt::Receiver<Response>> receivers;
  std::vector<std::unique_ptr<Sequence>> seqs;
  std::vector<Sequence*> ptrs;
  for (std::size_t i = 0; i < batch; ++i) {
    auto [tx, rx] = rt::channel<Response>(4);
    receivers.push_back(std::move(rx));
    groups.emplace_back(SequenceGroup(1, true, true));
    SequenceParams p;
    p.tokens = std::vector<uint32_t>(256, 1);
    p.id = i;
    p.response_sender = tx;
    auto sampler = Sampler::create(0.7, 0, nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   40, 0.9, 0.0, {}, {})
                       .value();
    seqs.push_back(Sequence::new_waiting(std::move(p), std::move(sampler), groups.back()));
    seqs.back()->set_state(SequenceState::of(SequenceState::Kind::Completion));
    ptrs.push_back(seqs.back().get());
  }
  for (auto _ : state) {
    auto r = pipeline::sample_and_add_toks(pipeline, ptrs, logits, cache, false, rng);
    if (!r) state.SkipWithError(r.error().message().c_str());
    for (auto& rx : receivers)
      while (rx.try_recv()) {
      }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_StepSampling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
