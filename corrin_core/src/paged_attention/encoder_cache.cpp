#include "paged_attention/encoder_cache.h"

#include <algorithm>

#include "tessra_core/result.h"

namespace corrin_core {

using tessra_core::Result;
using tessra_core::Tensor;

EncoderCacheManager::EncoderCacheManager(std::size_t max_entries)
    : max_entries_(std::max<std::size_t>(max_entries, 1)) {
  index_.reserve(max_entries_);
}

std::optional<std::vector<Tensor>> EncoderCacheManager::get(CacheModality modality,
                                                            uint64_t hash) {
  const auto it = index_.find(Key{modality, hash});
  if (it == index_.end()) {
    misses_->fetch_add(1);
    return std::nullopt;
  }
  entries_.splice(entries_.end(), entries_, it->second);
  hits_->fetch_add(1);
  return it->second->second;
}

void EncoderCacheManager::insert(CacheModality modality, uint64_t hash,
                                 std::vector<Tensor> outputs) {
  const Key key{modality, hash};
  if (const auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  } else if (entries_.size() >= max_entries_) {
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
  entries_.emplace_back(key, std::move(outputs));
  index_.emplace(key, std::prev(entries_.end()));
}

Result<std::vector<Tensor>> assemble(std::span<const std::optional<std::vector<Tensor>>> slots,
                                     std::size_t n) {
  if (n == 0 || slots.size() < n) throw tessra_core::Panic("all images should be resolved");
  for (std::size_t i = 0; i < n; ++i)
    if (!slots[i] || slots[i]->size() < slots[0]->size())
      throw tessra_core::Panic("all images should be resolved");
  const std::size_t outputs = slots[0]->size();
  std::vector<Tensor> out;
  out.reserve(outputs);
  std::vector<Tensor> items;
  items.reserve(n);
  for (std::size_t e = 0; e < outputs; ++e) {
    items.clear();
    for (std::size_t i = 0; i < n; ++i) items.push_back((*slots[i])[e]);
    auto stacked = Tensor::stack(std::span<const Tensor>(items), 0);
    if (!stacked) return tl::unexpected(stacked.error());
    out.push_back(std::move(*stacked));
  }
  return out;
}

Result<std::vector<Tensor>> cached_encode_images(CacheModality modality,
                                                 std::span<const uint64_t> hashes,
                                                 const Tensor& pixels, LockedEncoderCache& cache,
                                                 const EncoderFn& encoder) {
  const std::size_t n = hashes.size();
  if (n == 0) return encoder(pixels);

  std::vector<std::optional<std::vector<Tensor>>> slots(n);
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(cache.mutex);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto hit = cache.manager.get(modality, hashes[i]))
        slots[i] = std::move(*hit);
      else
        missing.push_back(i);
    }
  }

  if (!missing.empty()) {
    Tensor input = pixels;
    if (missing.size() != n) {
      std::vector<Tensor> items;
      items.reserve(missing.size());
      for (std::size_t p : missing) {
        auto item = pixels.get(p);
        if (!item) return tl::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      auto stacked = Tensor::stack(std::span<const Tensor>(items), 0);
      if (!stacked) return tl::unexpected(stacked.error());
      input = std::move(*stacked);
    }
    auto encoded = encoder(input);
    if (!encoded) return tl::unexpected(encoded.error());

    std::lock_guard lock(cache.mutex);
    for (std::size_t k = 0; k < missing.size(); ++k) {
      std::vector<Tensor> item;
      item.reserve(encoded->size());
      for (const Tensor& output : *encoded) {
        auto row = output.get(k);
        if (!row) return tl::unexpected(row.error());
        item.push_back(std::move(*row));
      }
      cache.manager.insert(modality, hashes[missing[k]], item);
      slots[missing[k]] = std::move(item);
    }
  }
  return assemble(slots, n);
}

}  // namespace corrin_core
