// A small least-recently-used cache of vision and audio encoder outputs, keyed
// by media kind and item content hash, so a picture that comes back in the
// next turn is not encoded again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

enum class CacheModality : uint8_t { Image = 0, Video = 1, Audio = 2 };

using EncoderCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Not synchronised; a model keeps it in a LockedEncoderCache. The counters are
// atomic and shared, so their holders read them without the lock.
class EncoderCacheManager {
 public:
  // Room for max_entries (at least 1) entries.
  explicit EncoderCacheManager(std::size_t max_entries);

  // Handle copies of the item's outputs; a hit makes the entry the most
  // recently used. Counts a hit or a miss.
  std::optional<std::vector<tessra_core::Tensor>> get(CacheModality modality, uint64_t hash);
  // Stores the outputs as the most recently used entry, replacing the key's
  // old entry or, when full, dropping the least recently used one.
  void insert(CacheModality modality, uint64_t hash, std::vector<tessra_core::Tensor> outputs);

  // (hits, misses).
  std::pair<EncoderCounter, EncoderCounter> counters() const { return {hits_, misses_}; }
  std::size_t len() const { return entries_.size(); }
  std::size_t max_entries() const { return max_entries_; }

 private:
  struct Key {
    CacheModality modality;
    uint64_t hash;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(k.hash * 0x9E3779B97F4A7C15ull) ^
             static_cast<std::size_t>(k.modality);
    }
  };
  using Entries = std::list<std::pair<Key, std::vector<tessra_core::Tensor>>>;

  Entries entries_;  // least recently used first
  std::unordered_map<Key, Entries::iterator, KeyHash> index_;
  EncoderCounter hits_ = std::make_shared<std::atomic<uint64_t>>(0);
  EncoderCounter misses_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::size_t max_entries_;
};

// A model's manager behind its blocking lock.
struct LockedEncoderCache {
  explicit LockedEncoderCache(std::size_t max_entries) : manager(max_entries) {}
  // (hits, misses), read under the lock.
  std::pair<EncoderCounter, EncoderCounter> encoder_cache_counters() {
    std::lock_guard lock(mutex);
    return manager.counters();
  }
  std::mutex mutex;
  EncoderCacheManager manager;  // guarded by `mutex`
};

// Items (first dimension) in, one tensor per encoder output out, each with the
// items along its first dimension.
using EncoderFn =
    std::function<tessra_core::Result<std::vector<tessra_core::Tensor>>(const tessra_core::Tensor&)>;

// The encoder outputs of the whole batch, in batch order, encoding only the
// items whose hash is not cached (in one call, without holding the lock).
// With no hashes the encoder runs on the whole batch and the cache is left alone.
[[nodiscard]] tessra_core::Result<std::vector<tessra_core::Tensor>> cached_encode_images(
    CacheModality modality, std::span<const uint64_t> hashes, const tessra_core::Tensor& pixels,
    LockedEncoderCache& cache, const EncoderFn& encoder);

// One batch tensor per encoder output, stacking every item's tensor. Every
// slot must be filled with at least as many tensors as slot 0.
[[nodiscard]] tessra_core::Result<std::vector<tessra_core::Tensor>> assemble(
    std::span<const std::optional<std::vector<tessra_core::Tensor>>> slots, std::size_t n);

}  // namespace corrin_core
