#include "prefix_cacher/prefix_cacher.h"

#include <algorithm>
#include <limits>

#include "utils/log_target.h"

namespace corrin_core {

namespace {

// Leading equal hashes of two lists, up to the shorter; 0 when either is absent.
std::size_t matched_hashes(const std::optional<std::vector<uint64_t>>& a,
                           const std::optional<std::vector<uint64_t>>& b) {
  if (!a || !b) return 0;
  const std::size_t n = std::min(a->size(), b->size());
  std::size_t i = 0;
  while (i < n && (*a)[i] == (*b)[i]) ++i;
  return i;
}

// Both lists present and disagreeing before the shorter one ends.
bool media_conflict(const std::optional<std::vector<uint64_t>>& req,
                    const std::optional<std::vector<uint64_t>>& entry) {
  if (!req || !entry) return false;
  return matched_hashes(req, entry) < std::min(req->size(), entry->size());
}

std::size_t to_keep(const std::optional<std::vector<uint64_t>>& req,
                    const std::optional<std::vector<uint64_t>>& entry) {
  if (!req) return 0;
  const std::size_t matched = matched_hashes(req, entry);
  return matched > req->size() ? 0 : req->size() - matched;
}

// The first layer that holds keys, else the first layer.
const std::optional<KvCache>* representative(const std::vector<std::optional<KvCache>>& layers) {
  for (const auto& l : layers) {
    if (!l) continue;
    auto k = l->k();
    if (k && *k) return &l;
  }
  return layers.empty() ? nullptr : &layers.front();
}

}  // namespace

PrefixCacheManagerV2::PrefixCacheManagerV2(std::size_t n_on_device, bool no_prefix_cache,
                                           bool paged_attention)
    : n_on_device_(n_on_device), no_prefix_cache_(no_prefix_cache), paged_attention_(paged_attention) {
  if (!no_prefix_cache && !paged_attention)
    engine_logger().info(
        "Prefix caching enabled (sequence-level, non-paged attention). Expect higher multi-turn "
        "throughput for both text and multimodal.");
}

void PrefixCacheManagerV2::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < caches_.size(); ++i) index_.emplace(caches_[i].key, i);
}

void PrefixCacheManagerV2::add_sequence(
    const Sequence& seq, std::optional<std::vector<RecurrentStateSnapshot>> recurrent_snapshots) {
  if (no_prefix_cache_ || paged_attention_) return;
  CacheElement element;
  element.cache.reserve(seq.normal_cache.size());
  for (const auto& layer : seq.normal_cache)
    element.cache.push_back(layer ? std::optional<KvCache>(*layer) : std::nullopt);
  element.recurrent_snapshots = std::move(recurrent_snapshots);
  element.image_hashes = seq.image_hashes();
  element.audio_hashes = seq.audio_hashes();
  element.video_hashes = seq.video_hashes();
  Tokens key = seq.prefill_prompt_toks ? *seq.prefill_prompt_toks : seq.tokens;
  if (auto it = index_.find(key); it != index_.end()) {
    caches_[it->second].value = std::move(element);
    return;
  }
  index_.emplace(key, caches_.size());
  caches_.push_back(Entry{std::move(key), std::move(element)});
}

std::size_t PrefixCacheManagerV2::evict_caches() {
  if (no_prefix_cache_) return 0;
  // Entries whose caches live on another device count against n_on_device;
  // those in main memory against the same figure, counted apart, so that a
  // CPU-only engine does not keep every finished sequence's caches forever.
  enum class Where { Ignored, Device, Host };
  std::vector<Where> where(caches_.size(), Where::Ignored);
  std::size_t on_device = 0, on_host = 0;
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    const auto* rep = representative(caches_[i].value.cache);
    if (!rep || !*rep || (*rep)->is_shared()) continue;
    auto k = (*rep)->k();
    if (!k || !*k) throw tessra_core::Panic("No KV cache data");
    if ((*k)->device().is_cpu()) {
      where[i] = Where::Host;
      ++on_host;
    } else {
      where[i] = Where::Device;
      ++on_device;
    }
  }
  const std::size_t host_limit = std::max<std::size_t>(n_on_device_, 1);
  std::size_t evicted = 0, evicted_device = 0, evicted_host = 0;
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    if (where[i] == Where::Device && on_device - evicted_device > n_on_device_) {
      caches_[i].value.cache.clear();
      ++evicted_device;
      ++evicted;
    } else if (where[i] == Where::Host && on_host - evicted_host > host_limit) {
      caches_[i].value.cache.clear();
      ++evicted_host;
      ++evicted;
    }
  }
  const std::size_t before = caches_.size();
  std::erase_if(caches_, [](const Entry& e) { return e.value.cache.empty(); });
  if (caches_.size() != before) reindex();
  return evicted;
}

Result<std::optional<MatchingCache>> PrefixCacheManagerV2::search_for_matching_cache(
    std::span<const uint32_t> toks, const std::optional<std::vector<uint64_t>>& image_hashes,
    const std::optional<std::vector<uint64_t>>& audio_hashes,
    const std::optional<std::vector<uint64_t>>& video_hashes) const {
  if (toks.empty() || no_prefix_cache_ || paged_attention_) return std::optional<MatchingCache>();
  const Entry* best = nullptr;
  std::size_t best_len = 0;
  for (const Entry& e : caches_) {
    const std::size_t n = std::min(e.key.size(), toks.size());
    if (n == 0 || e.key[0] != toks[0]) continue;
    std::size_t common = 0;
    while (common < n && e.key[common] == toks[common]) ++common;
    if (media_conflict(image_hashes, e.value.image_hashes) ||
        media_conflict(audio_hashes, e.value.audio_hashes) ||
        media_conflict(video_hashes, e.value.video_hashes))
      continue;
    if (e.value.cache.empty()) continue;
    std::optional<std::size_t> shortest;
    for (const auto& l : e.value.cache) {
      if (!l || l->is_shared()) continue;
      const std::size_t len = l->current_seq_len();
      shortest = shortest ? std::min(*shortest, len) : len;
    }
    if (!shortest || *shortest == 0) continue;
    const std::size_t candidate = std::min(common, *shortest);
    const bool cuttable = std::all_of(e.value.cache.begin(), e.value.cache.end(), [&](const auto& l) {
      return !l || l->try_set_len(candidate).has_value();
    });
    if (!cuttable) continue;
    if (!best || candidate > best_len) {
      best = &e;
      best_len = candidate;
    }
  }
  // A cache covering the whole prompt would leave nothing to run.
  if (!best || best_len == toks.size()) return std::optional<MatchingCache>();

  MatchingCache hit;
  hit.offset = best_len;
  hit.normal.reserve(best->value.cache.size());
  for (const auto& l : best->value.cache) {
    if (!l) {
      hit.normal.push_back(nullptr);
      continue;
    }
    auto copy = std::make_shared<KvCache>(*l);
    if (!copy->try_set_len(best_len)) return std::optional<MatchingCache>();
    TRY(copy->set_len(best_len));
    hit.normal.push_back(std::move(copy));
  }
  hit.toks.assign(toks.begin() + static_cast<std::ptrdiff_t>(best_len), toks.end());
  hit.recurrent_snapshots = best->value.recurrent_snapshots;
  hit.images_to_keep = to_keep(image_hashes, best->value.image_hashes);
  hit.audios_to_keep = to_keep(audio_hashes, best->value.audio_hashes);
  hit.videos_to_keep = to_keep(video_hashes, best->value.video_hashes);
  return std::optional<MatchingCache>(std::move(hit));
}

void PrefixCacheManagerV2::add_paged_recurrent_prefix(std::vector<BlockHash> block_hashes,
                                                      std::vector<RecurrentStateSnapshot> snapshots) {
  if (no_prefix_cache_ || !paged_attention_ || block_hashes.empty() || snapshots.empty()) return;
  if (auto it = paged_index_.find(block_hashes); it != paged_index_.end()) {
    paged_order_.erase(it->second);
    paged_index_.erase(it);
  }
  paged_order_.emplace_back(block_hashes, std::move(snapshots));
  paged_index_.emplace(std::move(block_hashes), std::prev(paged_order_.end()));
  const std::size_t per = std::max<std::size_t>(n_on_device_, 1);
  if (per > std::numeric_limits<std::size_t>::max() / 8) return;
  while (paged_order_.size() > 8 * per) {
    paged_index_.erase(paged_order_.front().first);
    paged_order_.pop_front();
  }
}

std::optional<std::vector<RecurrentStateSnapshot>> PrefixCacheManagerV2::get_paged_recurrent_prefix(
    std::span<const BlockHash> block_hashes) {
  if (block_hashes.empty() || no_prefix_cache_ || !paged_attention_) return std::nullopt;
  const std::vector<BlockHash> key(block_hashes.begin(), block_hashes.end());
  auto it = paged_index_.find(key);
  if (it == paged_index_.end()) return std::nullopt;
  paged_order_.splice(paged_order_.end(), paged_order_, it->second);
  return it->second->second;
}

}  // namespace corrin_core
