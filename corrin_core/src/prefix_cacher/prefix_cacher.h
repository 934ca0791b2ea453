// Reuse of an earlier sequence's key/value caches by a new request that
// begins with the same tokens, so that only the tokens after the shared prefix
// run through the model.
//
// Sequence level (no paged attention): a finished sequence's per-layer
// caches are stored under its whole token list, and a new prompt starts from
// copies of the entry sharing the longest usable prefix, cut to that length.
// Block level (paged attention): the block manager reuses attention blocks
// itself; for hybrid models this keeps the recurrent-state snapshots of block
// prefixes. The engine keeps one manager behind its lock and holds it for
// every call; the manager has no lock of its own. No tensor data is copied:
// storing, hits and eviction move tensor handles only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv_cache/hybrid_cache.h"
#include "kv_cache/kv_cache.h"
#include "scheduler/scheduler.h"
#include "sequence/sequence.h"
#include "tessra_core/error.h"

namespace corrin_core {

using Tokens = std::vector<uint32_t>;

struct CacheElement {
  std::vector<std::optional<KvCache>> cache;  // per layer; buffers shared
  std::optional<std::vector<RecurrentStateSnapshot>> recurrent_snapshots;
  std::optional<std::vector<uint64_t>> audio_hashes;
  std::optional<std::vector<uint64_t>> image_hashes;
  std::optional<std::vector<uint64_t>> video_hashes;
};

// A sequence-level hit.
struct MatchingCache {
  std::vector<std::shared_ptr<KvCache>> normal;  // per layer, cut to offset; null: absent
  Tokens toks;                                   // the request's tokens after offset
  std::optional<std::vector<RecurrentStateSnapshot>> recurrent_snapshots;
  std::size_t images_to_keep = 0;
  std::size_t audios_to_keep = 0;
  std::size_t videos_to_keep = 0;
  std::size_t offset = 0;
};

class PrefixCacheManagerV2 {
 public:
  // n_on_device: how many entries may keep caches on a device other than
  // the CPU (and, as the same figure, in main memory); also sets the size
  // limit of the block-level snapshots.
  PrefixCacheManagerV2(std::size_t n_on_device, bool no_prefix_cache, bool paged_attention);

  // Stores a finished sequence's caches (and its recurrent snapshots) under
  // its current token list; the same list stored again replaces the value in
  // its old place.
  void add_sequence(const Sequence& seq,
                    std::optional<std::vector<RecurrentStateSnapshot>> recurrent_snapshots);
  // Drops the caches of the oldest entries beyond the limits and removes
  // entries without caches; returns how many entries lost their caches.
  std::size_t evict_caches();
  // The stored entry sharing the longest usable prefix with the prompt, cut
  // to that prefix; none when nothing usable is stored or the best covers the
  // whole prompt. Changes nothing.
  [[nodiscard]] Result<std::optional<MatchingCache>> search_for_matching_cache(
      std::span<const uint32_t> toks, const std::optional<std::vector<uint64_t>>& image_hashes,
      const std::optional<std::vector<uint64_t>>& audio_hashes,
      const std::optional<std::vector<uint64_t>>& video_hashes) const;

  void add_paged_recurrent_prefix(std::vector<BlockHash> block_hashes,
                                  std::vector<RecurrentStateSnapshot> snapshots);
  // The snapshots stored under exactly these hashes; a hit becomes the most
  // recently used entry.
  std::optional<std::vector<RecurrentStateSnapshot>> get_paged_recurrent_prefix(
      std::span<const BlockHash> block_hashes);

  std::size_t len() const { return caches_.size(); }
  std::size_t paged_len() const { return paged_order_.size(); }

 private:
  struct VecHash {
    // FNV-1a over the values and the length.
    template <class T>
    std::size_t operator()(const std::vector<T>& v) const noexcept {
      uint64_t h = 0xcbf29ce484222325ull;
      for (T x : v) {
        h ^= static_cast<uint64_t>(x);
        h *= 0x100000001b3ull;
      }
      return static_cast<std::size_t>(h ^ v.size());
    }
  };
  struct Entry {
    Tokens key;
    CacheElement value;
  };
  void reindex();

  std::vector<Entry> caches_;  // oldest first
  std::unordered_map<Tokens, std::size_t, VecHash> index_;
  using PagedEntry = std::pair<std::vector<BlockHash>, std::vector<RecurrentStateSnapshot>>;
  std::list<PagedEntry> paged_order_;  // least recently used first
  std::unordered_map<std::vector<BlockHash>, std::list<PagedEntry>::iterator, VecHash>
      paged_index_;
  std::size_t n_on_device_;
  bool no_prefix_cache_;
  bool paged_attention_;
};

}  // namespace corrin_core
