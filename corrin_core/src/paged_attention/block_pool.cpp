#include "paged_attention/block_pool.h"

#include <string>

#include "tessra_core/result.h"

namespace corrin_core {

namespace {

[[noreturn]] void broken(const std::string& what) { throw tessra_core::Panic(what); }

}  // namespace

BlockPool::BlockPool(std::size_t num_gpu_blocks, bool enable_caching, std::size_t block_size)
    : num_gpu_blocks_(num_gpu_blocks), block_size_(block_size), enable_caching_(enable_caching) {
  if (num_gpu_blocks == 0) broken("Must have at least 1 GPU block");
  blocks_.resize(num_gpu_blocks + 2);
  for (std::size_t i = 0; i < blocks_.size(); ++i) blocks_[i].block_id = i;
  free_head_ = num_gpu_blocks;
  free_tail_ = num_gpu_blocks + 1;
  blocks_[free_head_].next_free = free_tail_;
  blocks_[free_tail_].prev_free = free_head_;
  for (std::size_t i = 0; i < num_gpu_blocks; ++i) push_back(i);
  num_free_blocks_ = num_gpu_blocks;
  if (num_free_blocks_ == 0) broken("Pool should have blocks");
  null_block_ = pop_front();
  blocks_[null_block_].is_null = true;
  num_free_blocks_ = num_gpu_blocks - 1;
}

void BlockPool::unlink(std::size_t id) {
  KVCacheBlock& b = blocks_[id];
  const std::size_t prev = *b.prev_free;
  const std::size_t next = *b.next_free;
  blocks_[prev].next_free = next;
  blocks_[next].prev_free = prev;
  b.prev_free.reset();
  b.next_free.reset();
}

void BlockPool::push_back(std::size_t id) {
  const std::size_t last = *blocks_[free_tail_].prev_free;
  blocks_[last].next_free = id;
  blocks_[id].prev_free = last;
  blocks_[id].next_free = free_tail_;
  blocks_[free_tail_].prev_free = id;
}

std::size_t BlockPool::pop_front() {
  const std::size_t first = *blocks_[free_head_].next_free;
  if (first == free_tail_) broken("Should have enough free blocks");
  unlink(first);
  return first;
}

void BlockPool::evict(std::size_t id) {
  KVCacheBlock& b = blocks_[id];
  for (const BlockHashWithGroupId& key : b.block_hashes) {
    auto it = cached_.find(key);
    if (it == cached_.end()) continue;
    if (auto* one = std::get_if<CachedBlocks::One>(&it->second.blocks)) {
      if (one->block == id) cached_.erase(it);
      continue;
    }
    auto& many = std::get<CachedBlocks::Many>(it->second.blocks);
    many.erase(id);
    if (many.empty()) {
      cached_.erase(it);
    } else if (many.size() == 1) {
      const std::size_t rest = many.begin()->first;
      it->second.blocks = CachedBlocks::One{rest};
    }
  }
  b.block_hashes.clear();
}

std::optional<std::vector<std::size_t>> BlockPool::get_new_blocks(std::size_t n) {
  if (num_free_blocks_ < n) return std::nullopt;
  std::vector<std::size_t> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t id = pop_front();
    --num_free_blocks_;
    if (enable_caching_) evict(id);
    blocks_[id].ref_cnt = 1;
    out.push_back(id);
  }
  return out;
}

std::optional<std::vector<std::size_t>> BlockPool::get_cached_block(
    BlockHash hash, std::span<const uint32_t> group_ids) const {
  std::vector<std::size_t> out;
  out.reserve(group_ids.size());
  for (uint32_t g : group_ids) {
    const auto it = cached_.find(BlockHashWithGroupId{hash, g});
    if (it == cached_.end()) return std::nullopt;
    if (const auto* one = std::get_if<CachedBlocks::One>(&it->second.blocks)) {
      out.push_back(one->block);
    } else {
      const auto& many = std::get<CachedBlocks::Many>(it->second.blocks);
      if (many.empty()) return std::nullopt;
      out.push_back(many.begin()->first);
    }
  }
  return out;
}

void BlockPool::cache_full_blocks(std::span<const std::size_t> blocks,
                                  std::span<const BlockHash> hashes, std::size_t num_cached,
                                  std::size_t num_full, uint32_t group_id) {
  if (num_cached >= num_full || !enable_caching_) return;
  if (hashes.size() < num_full || blocks.size() < num_full)
    broken("Not enough block hashes (" + std::to_string(hashes.size()) + ") for " +
           std::to_string(num_full) + " full blocks");
  for (std::size_t i = num_cached; i < num_full; ++i) {
    const std::size_t id = blocks[i];
    KVCacheBlock& b = blocks_.at(id);
    if (b.is_null) continue;
    const BlockHashWithGroupId key{hashes[i], group_id};
    bool listed = false;
    for (const auto& k : b.block_hashes) listed = listed || k == key;
    if (listed) continue;
    b.block_hashes.push_back(key);
    auto it = cached_.find(key);
    if (it == cached_.end()) {
      cached_.emplace(key, CachedBlocks{CachedBlocks::One{id}});
    } else if (auto* one = std::get_if<CachedBlocks::One>(&it->second.blocks)) {
      CachedBlocks::Many many{{one->block, one->block}, {id, id}};
      it->second.blocks = std::move(many);
    } else {
      std::get<CachedBlocks::Many>(it->second.blocks).emplace(id, id);
    }
  }
}

void BlockPool::free_blocks(std::span<const std::size_t> block_ids) {
  for (std::size_t id : block_ids) {
    KVCacheBlock& b = blocks_.at(id);
    if (b.ref_cnt > 0) --b.ref_cnt;
  }
  for (std::size_t id : block_ids) {
    KVCacheBlock& b = blocks_[id];
    // A block listed twice reaches 0 once; queue it once.
    if (b.ref_cnt == 0 && !b.is_null && !b.prev_free) {
      push_back(id);
      ++num_free_blocks_;
    }
  }
}

void BlockPool::touch(std::span<const std::size_t> block_ids) {
  for (std::size_t id : block_ids) {
    KVCacheBlock& b = blocks_.at(id);
    if (b.is_null) continue;
    if (b.ref_cnt == 0 && b.prev_free) {
      unlink(id);
      --num_free_blocks_;
    }
    ++b.ref_cnt;
  }
}

const CachedBlocks* BlockPool::cached_entry(const BlockHashWithGroupId& key) const {
  const auto it = cached_.find(key);
  return it == cached_.end() ? nullptr : &it->second;
}

std::vector<std::size_t> BlockPool::free_queue() const {
  std::vector<std::size_t> out;
  for (std::size_t id = *blocks_[free_head_].next_free; id != free_tail_;
       id = *blocks_[id].next_free)
    out.push_back(id);
  return out;
}

}  // namespace corrin_core
