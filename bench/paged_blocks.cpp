// The paged cache's per-step bookkeeping on the engine thread:
// - hash: chained block hashes of a 4096-token prompt (block size 32), with
//   and without an image span over 256 of its tokens;
// - admit: a 2048-token request finds its cached 64-block prefix, takes the
//   blocks, registers them and is freed again (the scheduler's road for a
//   repeated prompt);
// - grow: a decoding request gains one token per step, with a new block and
//   its registration every 32 steps.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "paged_attention/block_hash.h"
#include "paged_attention/kv_cache_manager.h"

namespace {

using corrin_core::BlockHash;
using corrin_core::KVCacheManager;
using corrin_core::MultimodalSpan;

std::vector<uint32_t> tokens(std::size_t n) {
  std::vector<uint32_t> t(n);
  std::iota(t.begin(), t.end(), 7u);
  return t;
}

void BM_HashPrompt(benchmark::State& state) {
  const auto toks = tokens(4096);
  std::vector<MultimodalSpan> spans;
  if (state.range(0)) {
    MultimodalSpan s;
    s.extra_hash_keys = {0xFEED};
    s.item_end = 1;
    s.token_start = 100;
    s.token_len = 256;
    spans.push_back(s);
  }
  for (auto _ : state) {
    auto h = corrin_core::compute_block_hashes(toks, 32, spans, {});
    benchmark::DoNotOptimize(h.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(toks.size()));
}
BENCHMARK(BM_HashPrompt)->Arg(0)->Arg(1);

void BM_AdmitCachedPrefix(benchmark::State& state) {
  const auto toks = tokens(2048);
  const auto hashes = corrin_core::compute_block_hashes(toks, 32, {}, {});
  KVCacheManager m(4096, 32, true, {0});
  (void)m.allocate_slots(0, toks.size(), {});
  m.cache_blocks(0, hashes, toks.size());
  m.free(0);
  std::size_t id = 1;
  for (auto _ : state) {
    auto [computed, covered] = m.get_computed_blocks(hashes, toks.size());
    benchmark::DoNotOptimize(covered);
    (void)m.allocate_slots(id, toks.size(), computed);
    m.cache_blocks(id, hashes, toks.size());
    m.free(id);
    ++id;
  }
}
BENCHMARK(BM_AdmitCachedPrefix);

void BM_DecodeGrowth(benchmark::State& state) {
  const auto toks = tokens(4096);
  const auto all = corrin_core::compute_block_hashes(toks, 32, {}, {});
  KVCacheManager m(256, 32, true, {0});
  std::vector<BlockHash> known;
  std::size_t len = 1;
  for (auto _ : state) {
    if (len == toks.size()) {
      state.PauseTiming();
      m.free(0);
      known.clear();
      len = 1;
      state.ResumeTiming();
    }
    ++len;
    (void)m.allocate_slots(0, len, {});
    if (len % 32 == 0) {
      known.push_back(all[len / 32 - 1]);
      m.cache_blocks(0, known, len);
    }
  }
}
BENCHMARK(BM_DecodeGrowth);

}  // namespace

BENCHMARK_MAIN();
