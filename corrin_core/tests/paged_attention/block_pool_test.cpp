#include "paged_attention/block_pool.h"

#include <gtest/gtest.h>

#include "tessra_core/result.h"

namespace corrin_core {
namespace {

using Ids = std::vector<std::size_t>;

Ids take(BlockPool& pool, std::size_t n) {
  auto got = pool.get_new_blocks(n);
  EXPECT_TRUE(got.has_value());
  return got.value_or(Ids{});
}

TEST(BlockPool, ReservesTheNullBlockAndHandsOutInIdOrder) {
  BlockPool pool(4, true, 16);
  EXPECT_EQ(pool.null_block(), 0u);
  EXPECT_TRUE(pool.block(0).is_null);
  EXPECT_EQ(pool.num_free_blocks(), 3u);
  EXPECT_EQ(take(pool, 3), (Ids{1, 2, 3}));
  for (std::size_t id : {1, 2, 3}) EXPECT_EQ(pool.block(id).ref_cnt, 1u);
  EXPECT_FALSE(pool.get_new_blocks(1).has_value());
  EXPECT_EQ(pool.num_free_blocks(), 0u);
}

TEST(BlockPool, TooManyRequestedChangesNothing) {
  BlockPool pool(4, true, 16);
  EXPECT_FALSE(pool.get_new_blocks(4).has_value());
  EXPECT_EQ(pool.num_free_blocks(), 3u);
  EXPECT_EQ(pool.free_queue(), (Ids{1, 2, 3}));
}

TEST(BlockPool, OneBlockPoolHasNothingToHandOut) {
  BlockPool pool(1, true, 16);
  EXPECT_EQ(pool.num_free_blocks(), 0u);
  EXPECT_FALSE(pool.get_new_blocks(1).has_value());
  EXPECT_TRUE(pool.get_new_blocks(0).has_value());
}

TEST(BlockPool, ZeroBlocksStopsTheProcess) {
  EXPECT_THROW(BlockPool(0, true, 16), tessra_core::Panic);
}

TEST(BlockPool, FreedBlocksQueueInFreeOrder) {
  BlockPool pool(4, true, 16);
  const Ids a = take(pool, 2), b = take(pool, 1);
  // Request A's blocks last first, then B's.
  pool.free_blocks(Ids{a[1], a[0]});
  pool.free_blocks(b);
  EXPECT_EQ(pool.free_queue(), (Ids{2, 1, 3}));
  EXPECT_EQ(take(pool, 1), Ids{2});
  EXPECT_EQ(take(pool, 1), Ids{1});
  EXPECT_EQ(take(pool, 1), Ids{3});
}

TEST(BlockPool, SharedBlockQueuesWhenItsLastUserLeaves) {
  BlockPool pool(4, true, 16);
  const Ids a = take(pool, 1);
  pool.touch(a);  // a second user
  EXPECT_EQ(pool.block(a[0]).ref_cnt, 2u);
  pool.free_blocks(a);
  EXPECT_EQ(pool.num_free_blocks(), 2u);
  pool.free_blocks(a);
  EXPECT_EQ(pool.num_free_blocks(), 3u);
  EXPECT_EQ(pool.free_queue().back(), a[0]);
}

TEST(BlockPool, DoubleFreeQueuesABlockOnce) {
  BlockPool pool(4, true, 16);
  const Ids a = take(pool, 1);
  pool.free_blocks(a);
  pool.free_blocks(a);
  pool.free_blocks(Ids{a[0], a[0]});
  EXPECT_EQ(pool.num_free_blocks(), 3u);
  EXPECT_EQ(pool.free_queue(), (Ids{2, 3, 1}));
  EXPECT_EQ(pool.block(a[0]).ref_cnt, 0u);
}

TEST(BlockPool, NullBlockIsNeverQueuedOrCached) {
  BlockPool pool(4, true, 16);
  pool.free_blocks(Ids{0});
  pool.touch(Ids{0});
  EXPECT_EQ(pool.num_free_blocks(), 3u);
  EXPECT_EQ(pool.free_queue(), (Ids{1, 2, 3}));
  const std::vector<BlockHash> hashes{42};
  pool.cache_full_blocks(Ids{0}, hashes, 0, 1, 0);
  EXPECT_EQ(pool.cached_entry({42, 0}), nullptr);
}

TEST(BlockPool, CachedBlockIsFoundUntilHandedOutAgain) {
  BlockPool pool(3, true, 16);
  const Ids a = take(pool, 1);
  const std::vector<BlockHash> hashes{42};
  const std::vector<uint32_t> groups{0};
  pool.cache_full_blocks(a, hashes, 0, 1, 0);
  EXPECT_EQ(pool.get_cached_block(42, groups), a);
  pool.free_blocks(a);  // lazy eviction: still registered while queued
  EXPECT_EQ(pool.get_cached_block(42, groups), a);
  pool.touch(a);  // a prefix hit takes it off the queue
  EXPECT_EQ(pool.num_free_blocks(), 1u);
  EXPECT_EQ(pool.block(a[0]).ref_cnt, 1u);
  pool.free_blocks(a);
  // Block 2 is handed out first, then the cached block, which loses its entry.
  EXPECT_EQ(take(pool, 2), (Ids{2, a[0]}));
  EXPECT_FALSE(pool.get_cached_block(42, groups).has_value());
  EXPECT_TRUE(pool.block(a[0]).block_hashes.empty());
}

TEST(BlockPool, LookupNeedsEveryGroup) {
  BlockPool pool(4, true, 16);
  const Ids a = take(pool, 1);
  const std::vector<BlockHash> hashes{42};
  pool.cache_full_blocks(a, hashes, 0, 1, 0);
  const std::vector<uint32_t> both{0, 1}, none{};
  EXPECT_FALSE(pool.get_cached_block(42, both).has_value());
  pool.cache_full_blocks(a, hashes, 0, 1, 1);
  EXPECT_EQ(pool.get_cached_block(42, both), (Ids{a[0], a[0]}));
  EXPECT_EQ(pool.get_cached_block(42, none), Ids{});
  EXPECT_EQ(pool.block(a[0]).block_hashes.size(), 2u);
  pool.cache_full_blocks(a, hashes, 0, 1, 1);  // already listed: no duplicate
  EXPECT_EQ(pool.block(a[0]).block_hashes.size(), 2u);
}

TEST(BlockPool, IdenticalContentInTwoBlocksFormsManyThenOne) {
  BlockPool pool(4, true, 16);
  const Ids a = take(pool, 1), b = take(pool, 1);
  const std::vector<BlockHash> hashes{42};
  pool.cache_full_blocks(a, hashes, 0, 1, 0);
  pool.cache_full_blocks(b, hashes, 0, 1, 0);
  const CachedBlocks* entry = pool.cached_entry({42, 0});
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(std::holds_alternative<CachedBlocks::Many>(entry->blocks));
  EXPECT_EQ(std::get<CachedBlocks::Many>(entry->blocks).size(), 2u);

  // Evicting one of them leaves a One entry for the other.
  pool.free_blocks(a);
  EXPECT_EQ(take(pool, 2), (Ids{3, a[0]}));
  entry = pool.cached_entry({42, 0});
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(std::holds_alternative<CachedBlocks::One>(entry->blocks));
  EXPECT_EQ(std::get<CachedBlocks::One>(entry->blocks).block, b[0]);
}

TEST(BlockPool, CachesOnlyTheNewFullBlocks) {
  BlockPool pool(5, true, 16);
  const Ids blocks = take(pool, 4);
  const std::vector<BlockHash> hashes{11, 12, 13, 14};
  pool.cache_full_blocks(blocks, hashes, 1, 3, 0);
  EXPECT_EQ(pool.cached_entry({11, 0}), nullptr);
  EXPECT_NE(pool.cached_entry({12, 0}), nullptr);
  EXPECT_NE(pool.cached_entry({13, 0}), nullptr);
  EXPECT_EQ(pool.cached_entry({14, 0}), nullptr);
  pool.cache_full_blocks(blocks, hashes, 3, 3, 0);  // nothing new
  EXPECT_EQ(pool.cached_entry({14, 0}), nullptr);
  EXPECT_THROW(pool.cache_full_blocks(blocks, std::span(hashes).first(2), 0, 3, 0),
               tessra_core::Panic);
}

TEST(BlockPool, WithoutCachingNothingIsRegistered) {
  BlockPool pool(4, false, 16);
  const Ids a = take(pool, 1);
  const std::vector<BlockHash> hashes{42};
  pool.cache_full_blocks(a, hashes, 0, 1, 0);
  EXPECT_EQ(pool.cached_entry({42, 0}), nullptr);
}

}  // namespace
}  // namespace corrin_core
