#include "paged_attention/kv_cache_manager.h"

#include <algorithm>

#include "tessra_core/result.h"

namespace corrin_core {

namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

KVCacheManager::KVCacheManager(std::size_t num_gpu_blocks, std::size_t block_size,
                               bool enable_caching, std::vector<uint32_t> kv_cache_group_ids)
    : block_pool_(num_gpu_blocks, enable_caching, block_size),
      kv_cache_group_ids_(std::move(kv_cache_group_ids)),
      block_size_(block_size),
      enable_caching_(enable_caching) {}

std::pair<std::vector<std::size_t>, std::size_t> KVCacheManager::get_computed_blocks(
    std::span<const BlockHash> block_hashes, std::size_t num_tokens) {
  std::vector<std::size_t> found;
  if (block_hashes.empty() || !enable_caching_) return {found, 0};
  // The last token of a prompt is always computed, so a prompt never hits whole.
  const std::size_t limit = (num_tokens > 0 ? num_tokens - 1 : 0) / block_size_;
  for (BlockHash hash : block_hashes) {
    if (found.size() >= limit) break;
    const auto hit = block_pool_.get_cached_block(hash, kv_cache_group_ids_);
    if (!hit || hit->empty()) break;
    if (!std::all_of(hit->begin(), hit->end(), [&](std::size_t b) { return b == hit->front(); }))
      break;
    found.push_back(hit->front());
  }
  const std::size_t covered = block_size_ * found.size();
  return {std::move(found), covered};
}

std::optional<std::vector<std::size_t>> KVCacheManager::allocate_slots(
    std::size_t request_id, std::size_t num_tokens, std::span<const std::size_t> computed) {
  const std::size_t needed = ceil_div(num_tokens, block_size_);
  if (auto it = req_to_blocks.find(request_id); it != req_to_blocks.end()) {
    auto& blocks = it->second.blocks;
    if (blocks.size() >= needed) return std::vector<std::size_t>{};
    auto fresh = block_pool_.get_new_blocks(needed - blocks.size());
    if (!fresh) return std::nullopt;
    blocks.insert(blocks.end(), fresh->begin(), fresh->end());
    return fresh;
  }

  const std::size_t fresh_count = needed > computed.size() ? needed - computed.size() : 0;
  std::size_t required = fresh_count;
  if (enable_caching_)
    for (std::size_t id : computed) required += block_pool_.block(id).ref_cnt == 0 ? 1 : 0;
  if (block_pool_.num_free_blocks() < required) return std::nullopt;
  if (enable_caching_ && !computed.empty()) block_pool_.touch(computed);
  std::vector<std::size_t> fresh;
  if (computed.size() < needed) {
    auto got = block_pool_.get_new_blocks(fresh_count);
    if (!got) throw tessra_core::Panic("Should have enough blocks after capacity check");
    fresh = std::move(*got);
  }
  RequestBlocks entry;
  entry.blocks.assign(computed.begin(), computed.end());
  entry.blocks.insert(entry.blocks.end(), fresh.begin(), fresh.end());
  entry.num_cached_blocks = computed.size();
  req_to_blocks.insert_or_assign(request_id, std::move(entry));
  return fresh;
}

void KVCacheManager::cache_blocks(std::size_t request_id, std::span<const BlockHash> block_hashes,
                                  std::size_t num_tokens) {
  if (!enable_caching_) return;
  const auto it = req_to_blocks.find(request_id);
  if (it == req_to_blocks.end()) return;
  RequestBlocks& req = it->second;
  const std::size_t full = std::min(req.blocks.size(), num_tokens / block_size_);
  if (req.num_cached_blocks >= full) return;
  for (uint32_t g : kv_cache_group_ids_)
    block_pool_.cache_full_blocks(req.blocks, block_hashes, req.num_cached_blocks, full, g);
  req.num_cached_blocks = full;
}

void KVCacheManager::trim_request_to_num_tokens(std::size_t request_id, std::size_t num_tokens) {
  const auto it = req_to_blocks.find(request_id);
  if (it == req_to_blocks.end()) return;
  RequestBlocks& req = it->second;
  const std::size_t keep = ceil_div(num_tokens, block_size_);
  if (keep >= req.blocks.size()) {
    req.num_cached_blocks = std::min(req.num_cached_blocks, req.blocks.size());
    return;
  }
  std::vector<std::size_t> removed(req.blocks.rbegin(),
                                   req.blocks.rbegin() + static_cast<std::ptrdiff_t>(req.blocks.size() - keep));
  req.blocks.resize(keep);
  req.num_cached_blocks = std::min(req.num_cached_blocks, keep);
  block_pool_.free_blocks(removed);
}

void KVCacheManager::free(std::size_t request_id) {
  const auto it = req_to_blocks.find(request_id);
  if (it == req_to_blocks.end()) return;
  std::vector<std::size_t> blocks(it->second.blocks.rbegin(), it->second.blocks.rend());
  req_to_blocks.erase(it);
  block_pool_.free_blocks(blocks);
}

}  // namespace corrin_core
