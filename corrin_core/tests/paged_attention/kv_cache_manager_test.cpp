#include "paged_attention/kv_cache_manager.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <unordered_map>

#include "paged_attention/block_hash.h"

namespace corrin_core {
namespace {

using Ids = std::vector<std::size_t>;

std::vector<uint32_t> prompt(std::size_t n, uint32_t first = 1) {
  std::vector<uint32_t> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// Allocates, fills and registers a request for `tokens` (block size 16).
void run_request(KVCacheManager& m, std::size_t id, const std::vector<uint32_t>& tokens) {
  const auto hashes = compute_block_hashes(tokens, 16, {}, {});
  auto [computed, covered] = m.get_computed_blocks(hashes, tokens.size());
  (void)covered;
  ASSERT_TRUE(m.allocate_slots(id, tokens.size(), computed).has_value());
  m.cache_blocks(id, hashes, tokens.size());
}

TEST(KVCacheManager, ComputedBlocksNeverCoverTheLastToken) {
  KVCacheManager m(16, 16, true, {0});
  const auto base = prompt(48);
  run_request(m, 1, base);
  const auto hashes = compute_block_hashes(base, 16, {}, {});
  const Ids first_two = Ids(m.req_to_blocks.at(1).blocks.begin(), m.req_to_blocks.at(1).blocks.begin() + 2);
  struct Case {
    std::size_t tokens;
    std::size_t blocks;
  };
  for (const Case c : {Case{40, 2}, Case{33, 2}, Case{32, 1}, Case{17, 1}, Case{16, 0}, Case{0, 0}}) {
    auto [blocks, covered] = m.get_computed_blocks(std::span(hashes).first(2), c.tokens);
    EXPECT_EQ(blocks, Ids(first_two.begin(), first_two.begin() + c.blocks)) << c.tokens;
    EXPECT_EQ(covered, 16 * c.blocks) << c.tokens;
  }
}

TEST(KVCacheManager, LookupStopsAtTheFirstMiss) {
  KVCacheManager m(16, 16, true, {0});
  run_request(m, 1, prompt(48));
  auto other = prompt(64);
  other[20] = 999;  // second block differs
  const auto hashes = compute_block_hashes(other, 16, {}, {});
  auto [blocks, covered] = m.get_computed_blocks(hashes, other.size());
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_EQ(covered, 16u);
}

TEST(KVCacheManager, SamePromptAfterFreeReusesTheSameBlocks) {
  KVCacheManager m(8, 16, true, {0});
  const auto p = prompt(50);
  run_request(m, 1, p);
  const Ids owned = m.req_to_blocks.at(1).blocks;
  ASSERT_EQ(owned.size(), 4u);
  m.free(1);
  EXPECT_FALSE(m.req_to_blocks.contains(1));
  EXPECT_EQ(m.block_pool().num_free_blocks(), 7u);

  const auto hashes = compute_block_hashes(p, 16, {}, {});
  auto [computed, covered] = m.get_computed_blocks(hashes, p.size());
  EXPECT_EQ(computed, Ids(owned.begin(), owned.begin() + 3));
  EXPECT_EQ(covered, 48u);
  const auto fresh = m.allocate_slots(2, p.size(), computed);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 1u);
  EXPECT_EQ(m.req_to_blocks.at(2).num_cached_blocks, 3u);
  EXPECT_EQ(m.block_pool().num_free_blocks(), 3u);  // 7 - 3 touched - 1 new
}

TEST(KVCacheManager, HandedOutBlocksNoLongerHit) {
  KVCacheManager m(5, 16, true, {0});
  const auto p = prompt(33);
  run_request(m, 1, p);  // 3 blocks, 2 registered
  m.free(1);
  // Another request takes every free block, evicting the registrations.
  ASSERT_TRUE(m.allocate_slots(2, 64, {}).has_value());
  m.free(2);
  const auto hashes = compute_block_hashes(p, 16, {}, {});
  EXPECT_TRUE(m.get_computed_blocks(hashes, p.size()).first.empty());
}

TEST(KVCacheManager, CapacityCheckCountsQueuedPrefixHits) {
  KVCacheManager m(4, 16, true, {0});  // 3 usable blocks
  const auto p = prompt(40);
  run_request(m, 1, p);  // 3 blocks, 2 registered
  m.free(1);
  const auto hashes = compute_block_hashes(p, 16, {}, {});
  auto [computed, covered] = m.get_computed_blocks(hashes, 40);
  ASSERT_EQ(computed.size(), 2u);
  // 40 tokens need 3 blocks: 1 fresh + 2 queued hits = 3 free blocks: fits.
  ASSERT_TRUE(m.allocate_slots(2, 40, computed).has_value());
  EXPECT_EQ(m.block_pool().num_free_blocks(), 0u);
  m.free(2);
  // 56 tokens need 4 blocks: 2 fresh + 2 queued hits > 3 free.
  EXPECT_FALSE(m.allocate_slots(3, 56, computed).has_value());
  EXPECT_FALSE(m.req_to_blocks.contains(3));
  EXPECT_EQ(m.block_pool().num_free_blocks(), 3u);
}

TEST(KVCacheManager, SharedPrefixBlocksCountBothUsers) {
  KVCacheManager m(8, 16, true, {0});
  const auto p = prompt(40);
  run_request(m, 1, p);
  const auto hashes = compute_block_hashes(p, 16, {}, {});
  auto [computed, covered] = m.get_computed_blocks(hashes, p.size());
  ASSERT_EQ(computed.size(), 2u);
  ASSERT_TRUE(m.allocate_slots(2, p.size(), computed).has_value());
  for (std::size_t id : computed) EXPECT_EQ(m.block_pool().block(id).ref_cnt, 2u);
  m.free(1);
  for (std::size_t id : computed) EXPECT_EQ(m.block_pool().block(id).ref_cnt, 1u);
  m.free(2);
  EXPECT_EQ(m.block_pool().num_free_blocks(), 7u);
}

TEST(KVCacheManager, GrowingAKnownRequest) {
  KVCacheManager m(8, 16, true, {0});
  auto first = m.allocate_slots(1, 20, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);
  const std::size_t free_before = m.block_pool().num_free_blocks();
  auto same = m.allocate_slots(1, 32, {});  // still fits: nothing changes
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(m.block_pool().num_free_blocks(), free_before);
  auto more = m.allocate_slots(1, 33, {});
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->size(), 1u);
  EXPECT_EQ(m.req_to_blocks.at(1).blocks.size(), 3u);
  EXPECT_FALSE(m.allocate_slots(1, 16 * 20, {}).has_value());
  EXPECT_EQ(m.req_to_blocks.at(1).blocks.size(), 3u);
}

TEST(KVCacheManager, TrimFreesTheTailLastFirst) {
  KVCacheManager m(8, 16, true, {0});
  ASSERT_TRUE(m.allocate_slots(1, 80, {}).has_value());  // blocks 1..5
  const auto hashes = compute_block_hashes(prompt(80), 16, {}, {});
  m.cache_blocks(1, hashes, 80);
  EXPECT_EQ(m.req_to_blocks.at(1).num_cached_blocks, 5u);
  m.trim_request_to_num_tokens(1, 33);
  EXPECT_EQ(m.req_to_blocks.at(1).blocks, (Ids{1, 2, 3}));
  EXPECT_EQ(m.req_to_blocks.at(1).num_cached_blocks, 3u);
  EXPECT_EQ(m.block_pool().free_queue(), (Ids{6, 7, 5, 4}));
  m.trim_request_to_num_tokens(1, 48);  // nothing to cut
  EXPECT_EQ(m.req_to_blocks.at(1).blocks.size(), 3u);
  m.trim_request_to_num_tokens(99, 0);  // unknown request: nothing
  m.free(1);
  EXPECT_EQ(m.block_pool().free_queue(), (Ids{6, 7, 5, 4, 3, 2, 1}));
}

TEST(KVCacheManager, CacheBlocksRegistersOnlyFullBlocksOnce) {
  KVCacheManager m(8, 16, true, {0, 1});
  ASSERT_TRUE(m.allocate_slots(1, 40, {}).has_value());
  const auto hashes = compute_block_hashes(prompt(40), 16, {}, {});
  m.cache_blocks(1, hashes, 40);
  EXPECT_EQ(m.req_to_blocks.at(1).num_cached_blocks, 2u);
  const auto& blocks = m.req_to_blocks.at(1).blocks;
  EXPECT_EQ(m.block_pool().block(blocks[0]).block_hashes.size(), 2u);  // both groups
  EXPECT_TRUE(m.block_pool().block(blocks[2]).block_hashes.empty());
  m.cache_blocks(1, hashes, 40);
  EXPECT_EQ(m.block_pool().block(blocks[0]).block_hashes.size(), 2u);
  m.cache_blocks(42, hashes, 40);  // unknown request: nothing
}

TEST(KVCacheManager, WithoutCachingNothingHits) {
  KVCacheManager m(8, 16, false, {0});
  const auto p = prompt(40);
  const auto hashes = compute_block_hashes(p, 16, {}, {});
  ASSERT_TRUE(m.allocate_slots(1, 40, {}).has_value());
  m.cache_blocks(1, hashes, 40);
  EXPECT_EQ(m.req_to_blocks.at(1).num_cached_blocks, 0u);
  m.free(1);
  auto [blocks, covered] = m.get_computed_blocks(hashes, 40);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(covered, 0u);
}

}  // namespace
}  // namespace corrin_core

namespace corrin_core {
namespace {

// Every real block is in exactly one state: reserved (the null block), queued
// (count 0, in the free queue) or in use (count = the requests holding it).
void check_invariants(const KVCacheManager& m) {
  const BlockPool& pool = m.block_pool();
  std::vector<uint32_t> users(pool.num_gpu_blocks(), 0);
  for (const auto& [id, req] : m.req_to_blocks) {
    EXPECT_LE(req.num_cached_blocks, req.blocks.size());
    for (std::size_t b : req.blocks) ++users.at(b);
  }
  const auto queue = pool.free_queue();
  EXPECT_EQ(queue.size(), pool.num_free_blocks());
  std::vector<bool> queued(pool.num_gpu_blocks(), false);
  for (std::size_t b : queue) {
    ASSERT_FALSE(queued.at(b)) << "block " << b << " queued twice";
    queued[b] = true;
  }
  for (std::size_t b = 0; b < pool.num_gpu_blocks(); ++b) {
    const KVCacheBlock& blk = pool.block(b);
    if (b == pool.null_block()) {
      EXPECT_FALSE(queued[b]);
      EXPECT_EQ(users[b], 0u);
      continue;
    }
    EXPECT_EQ(blk.ref_cnt, users[b]) << "block " << b;
    EXPECT_EQ(queued[b], users[b] == 0) << "block " << b;
    // Every registration of a block is findable in the table.
    for (const auto& key : blk.block_hashes) {
      const CachedBlocks* entry = pool.cached_entry(key);
      ASSERT_NE(entry, nullptr);
      if (const auto* one = std::get_if<CachedBlocks::One>(&entry->blocks))
        EXPECT_EQ(one->block, b);
      else
        EXPECT_TRUE(std::get<CachedBlocks::Many>(entry->blocks).contains(b));
    }
  }
}

// Requests drawn from a few shared prefixes come and go, grow, get cut back
// and are cached; the bookkeeping must stay consistent throughout.
TEST(KVCacheManager, RandomWorkloadKeepsTheBookkeepingConsistent) {
  std::mt19937 rng(1234);
  KVCacheManager m(24, 8, true, {0});
  std::vector<std::vector<uint32_t>> prefixes;
  for (uint32_t p = 0; p < 4; ++p) prefixes.push_back(prompt(40, 1000 * (p + 1)));
  std::unordered_map<std::size_t, std::vector<uint32_t>> live;
  std::size_t next_id = 0;
  std::size_t hits = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 4);
    if (op == 0 || live.empty()) {
      auto toks = prefixes[rng() % prefixes.size()];
      toks.resize(1 + rng() % toks.size());
      const auto hashes = compute_block_hashes(toks, 8, {}, {});
      auto [computed, covered] = m.get_computed_blocks(hashes, toks.size());
      hits += computed.empty() ? 0 : 1;
      if (m.allocate_slots(next_id, toks.size(), computed)) {
        m.cache_blocks(next_id, hashes, toks.size());
        live.emplace(next_id, std::move(toks));
      }
      ++next_id;
    } else {
      auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
      const std::size_t id = it->first;
      auto& toks = it->second;
      if (op == 1) {
        m.free(id);
        live.erase(it);
      } else if (op == 2) {
        const std::size_t grown = toks.size() + 1 + rng() % 10;
        if (m.allocate_slots(id, grown, {})) {
          while (toks.size() < grown) toks.push_back(static_cast<uint32_t>(rng() % 50));
          m.cache_blocks(id, compute_block_hashes(toks, 8, {}, {}), toks.size());
        }
      } else {
        toks.resize(toks.size() / 2);
        m.trim_request_to_num_tokens(id, toks.size());
      }
    }
    check_invariants(m);
    if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
  }
  EXPECT_GT(hits, 100u);  // the workload did exercise prefix reuse
  for (const auto& [id, toks] : live) m.free(id);
  EXPECT_EQ(m.block_pool().num_free_blocks(), 23u);
}

}  // namespace
}  // namespace corrin_core
