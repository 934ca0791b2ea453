// Which block ids each request (sequence id) owns under paged attention:
// longest cached prefix of a new request, growth as it gets longer,
// registration of filled blocks, cutting back, and freeing.
//
// Not synchronised itself: the scheduler owns it inside a
// LockedKVCacheManager and every user takes that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "paged_attention/block_hash.h"
#include "paged_attention/block_pool.h"

namespace corrin_core {

struct RequestBlocks {
  // Token positions i*block_size .. (i+1)*block_size-1 live in blocks[i].
  std::vector<std::size_t> blocks;
  std::size_t num_cached_blocks = 0;  // leading blocks registered in the cache
};

class KVCacheManager {
 public:
  KVCacheManager(std::size_t num_gpu_blocks, std::size_t block_size, bool enable_caching,
                 std::vector<uint32_t> kv_cache_group_ids);

  // The longest run of cached blocks for a new request's hashes, never
  // covering its last token; with the number of tokens they cover.
  std::pair<std::vector<std::size_t>, std::size_t> get_computed_blocks(
      std::span<const BlockHash> block_hashes, std::size_t num_tokens);
  // Grows (or creates) the request's list to cover num_tokens; the newly
  // allocated ids, or none (nothing changed) when too few blocks are free.
  std::optional<std::vector<std::size_t>> allocate_slots(std::size_t request_id,
                                                         std::size_t num_tokens,
                                                         std::span<const std::size_t> computed);
  // Registers the request's full blocks not yet cached.
  void cache_blocks(std::size_t request_id, std::span<const BlockHash> block_hashes,
                    std::size_t num_tokens);
  // Frees the blocks beyond what num_tokens need, last first.
  void trim_request_to_num_tokens(std::size_t request_id, std::size_t num_tokens);
  // Drops the request and frees its blocks, last first.
  void free(std::size_t request_id);

  BlockPool& block_pool() { return block_pool_; }
  const BlockPool& block_pool() const { return block_pool_; }
  const std::vector<uint32_t>& kv_cache_group_ids() const { return kv_cache_group_ids_; }
  std::size_t block_size() const { return block_size_; }
  bool enable_caching() const { return enable_caching_; }

  // Read by the chunk builders to find a sequence's block list.
  std::unordered_map<std::size_t, RequestBlocks> req_to_blocks;

 private:
  BlockPool block_pool_;
  std::vector<uint32_t> kv_cache_group_ids_;
  std::size_t block_size_;
  bool enable_caching_;
};

// The scheduler's manager with its lock, shared by the scheduler, the chunk
// builders, sequence reallocation and the speculative decoder.
struct LockedKVCacheManager {
  explicit LockedKVCacheManager(KVCacheManager m) : manager(std::move(m)) {}

  // Takes the lock by repeated non-blocking attempts with a yield between
  // them, never queueing on it (what synchronous code does).
  std::unique_lock<std::mutex> lock_by_polling() {
    std::unique_lock lock(mutex, std::defer_lock);
    while (!lock.try_lock()) std::this_thread::yield();
    return lock;
  }

  std::mutex mutex;
  KVCacheManager manager;  // guarded by `mutex`
};

}  // namespace corrin_core
