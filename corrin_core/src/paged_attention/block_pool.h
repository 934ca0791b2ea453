// The bookkeeping of every paged cache block: reference counts, the free
// queue in eviction order, and the table that finds a cached block by the hash
// of its contents. A block whose last user leaves goes to the back of the free
// queue but stays registered, so a later request with the same prefix can take
// it back until the block is handed out again (lazy eviction).
//
// Not synchronised; its owner (the KV cache manager) is used under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "paged_attention/block_hash.h"

namespace corrin_core {

struct KVCacheBlock {
  std::vector<BlockHashWithGroupId> block_hashes;  // where it is registered
  std::size_t block_id = 0;
  std::optional<std::size_t> prev_free, next_free;  // both absent unless queued
  uint32_t ref_cnt = 0;
  bool is_null = false;  // the reserved null block
};

// The blocks registered under one key: usually one, several while identical
// contents sit in two or more blocks.
struct CachedBlocks {
  struct One {
    std::size_t block = 0;
  };
  using Many = std::unordered_map<std::size_t, std::size_t>;  // block id -> block id
  std::variant<One, Many> blocks;
};

class BlockPool {
 public:
  // num_gpu_blocks >= 1 (else the process stops); block 0 is reserved as the
  // null block, the others start free in id order.
  BlockPool(std::size_t num_gpu_blocks, bool enable_caching, std::size_t block_size);

  // n blocks off the front of the free queue, each with count 1 and its cache
  // registrations dropped; none (and nothing changed) when fewer are free.
  std::optional<std::vector<std::size_t>> get_new_blocks(std::size_t n);
  // One block per group id cached under (hash, group); none on any miss.
  std::optional<std::vector<std::size_t>> get_cached_block(
      BlockHash hash, std::span<const uint32_t> group_ids) const;
  // Registers blocks[num_cached .. num_full) under hashes[i] in `group_id`.
  void cache_full_blocks(std::span<const std::size_t> blocks, std::span<const BlockHash> hashes,
                         std::size_t num_cached, std::size_t num_full, uint32_t group_id);
  // Lowers each count; blocks reaching 0 join the back of the free queue in
  // list order, keeping their registrations.
  void free_blocks(std::span<const std::size_t> block_ids);
  // Takes queued blocks (prefix hits) off the free queue; raises each count.
  void touch(std::span<const std::size_t> block_ids);

  std::size_t num_free_blocks() const { return num_free_blocks_; }
  std::size_t num_gpu_blocks() const { return num_gpu_blocks_; }
  std::size_t null_block() const { return null_block_; }
  std::size_t block_size() const { return block_size_; }
  bool enable_caching() const { return enable_caching_; }
  const KVCacheBlock& block(std::size_t id) const { return blocks_.at(id); }
  // The table entry of a key, if any (for inspection).
  const CachedBlocks* cached_entry(const BlockHashWithGroupId& key) const;
  // Free block ids from the front of the queue (for inspection).
  std::vector<std::size_t> free_queue() const;

 private:
  void unlink(std::size_t id);
  void push_back(std::size_t id);
  std::size_t pop_front();
  void evict(std::size_t id);

  std::vector<KVCacheBlock> blocks_;  // real blocks, then head and tail sentinels
  std::unordered_map<BlockHashWithGroupId, CachedBlocks> cached_;
  std::size_t num_free_blocks_ = 0;
  std::size_t free_head_ = 0, free_tail_ = 0;
  std::size_t num_gpu_blocks_ = 0;
  std::size_t null_block_ = 0;
  std::size_t block_size_ = 0;
  bool enable_caching_ = false;
};

}  // namespace corrin_core
