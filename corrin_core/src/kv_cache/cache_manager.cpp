#include "kv_cache/cache_manager.h"

#include <algorithm>
#include <string>
#include <vector>

#include "device_map/mappers.h"
#include "tessra_core/result.h"

namespace corrin_core {

namespace {

using tessra_core::Panic;
using tessra_core::Shape;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw Panic(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

const KvCache* layer_of(const Sequence& s, std::size_t i) {
  return i < s.normal_cache.size() ? s.normal_cache[i].get() : nullptr;
}

// The whole K (V) buffer of a growable or sliding layer, and its sequence axis.
struct Buffers {
  std::optional<Tensor> k, v;
  std::size_t dim = 2;
};

Buffers buffers_of(const KvCache* c) {
  if (!c) return {};
  if (auto* s = c->single()) return {s->k.buffer, s->v.buffer, s->k.dim};
  if (auto* r = c->rotating()) return {r->k.buffer, r->v.buffer, r->k.dim};
  return {};
}

// The sequences' buffers of one layer stacked along the batch axis, row block
// j for sequence j. A sequence without data of the layer keeps zero rows.
// Buffers shorter along the sequence axis than the longest are padded with
// zeros at the end, so sequences whose buffers were created at different
// capacities still batch together; the stacked capacity is the longest.
Tensor stack_buffers(std::span<Sequence* const> seqs, std::size_t layer, bool keys,
                     const Tensor& first, std::size_t dim, std::size_t capacity) {
  std::vector<std::size_t> dims = first.dims();
  const std::size_t b = dims[0];
  dims[0] *= seqs.size();
  dims[dim] = capacity;
  Tensor stacked = must(Tensor::zeros(Shape(dims), first.dtype(), first.device()),
                        "clone_in_cache: stacked buffer");
  for (std::size_t j = 0; j < seqs.size(); ++j) {
    const Buffers bufs = buffers_of(layer_of(*seqs[j], layer));
    const std::optional<Tensor>& src = keys ? bufs.k : bufs.v;
    if (!src) continue;
    Tensor part = *src;
    const std::size_t len = must(part.dim(dim), "clone_in_cache");
    if (len < capacity) part = must(part.pad_with_zeros(dim, 0, capacity - len), "clone_in_cache");
    part = must(part.contiguous(), "clone_in_cache");
    must(stacked.slice_set(part, 0, j * b), "clone_in_cache: sequences cannot be batched");
  }
  return stacked;
}

std::size_t longest_buffer(std::span<Sequence* const> seqs, std::size_t layer, std::size_t dim) {
  std::size_t best = 0;
  for (Sequence* s : seqs) {
    const Buffers bufs = buffers_of(layer_of(*s, layer));
    if (bufs.k) best = std::max(best, must(bufs.k->dim(dim), "clone_in_cache"));
    if (bufs.v) best = std::max(best, must(bufs.v->dim(dim), "clone_in_cache"));
  }
  return best;
}

void require_sequences(std::span<Sequence* const> seqs, const char* op) {
  if (seqs.empty()) throw Panic(std::string(op) + ": no sequences in the step");
}

}  // namespace

void NormalCacheManager::clone_in_cache(const CacheManagerTarget& pipeline,
                                        std::span<Sequence* const> seqs) const {
  require_sequences(seqs, "clone_in_cache");
  auto model = pipeline.cache->normal();
  const std::size_t layers = pipeline.num_hidden_layers;
  std::vector<KvCache> next;
  next.reserve(layers);
  for (std::size_t i = 0; i < layers; ++i) {
    const KvCache* first = layer_of(*seqs[0], i);
    if (!first) {
      KvCache current = i < model->caches.size() ? model->caches[i] : KvCache::new_single(2, 0);
      current.reset();
      next.push_back(std::move(current));
      continue;
    }
    const Buffers bufs = buffers_of(first);
    if (first->is_shared() || !bufs.k || !bufs.v) {
      // A shared layer, or one that holds nothing yet: its settings only.
      next.push_back(*first);
      continue;
    }
    if (seqs.size() == 1 && first->is_single() && first->sole_owner.value) {
      // No one else reads these buffers and appends write only past the
      // sequence's length: the model appends to them in place, which saves
      // copying the whole cache twice per step.
      next.push_back(*first);
      continue;
    }
    const std::size_t cap = longest_buffer(seqs, i, bufs.dim);
    Tensor k = stack_buffers(seqs, i, true, *bufs.k, bufs.dim, cap);
    Tensor v = stack_buffers(seqs, i, false, *bufs.v, bufs.dim, cap);
    KvCache layer = *first;
    if (auto* s = layer.single()) {
      s->k.buffer = std::move(k);
      s->v.buffer = std::move(v);
      s->k.capacity = s->v.capacity = cap;
    } else if (auto* r = layer.rotating()) {
      r->k.buffer = std::move(k);
      r->v.buffer = std::move(v);
      r->k.capacity = r->v.capacity = cap;
      r->k.last_output.reset();
      r->v.last_output.reset();
    }
    next.push_back(std::move(layer));
  }
  model->caches = std::move(next);
}

void NormalCacheManager::clone_out_cache(const CacheManagerTarget& pipeline,
                                         std::span<Sequence* const> seqs) const {
  require_sequences(seqs, "clone_out_cache");
  auto model = pipeline.cache->normal();
  const std::size_t layers = std::min(pipeline.num_hidden_layers, model->caches.size());
  for (Sequence* s : seqs)
    if (s->normal_cache.size() < layers) s->normal_cache.resize(layers);
  for (std::size_t i = 0; i < layers; ++i) {
    const KvCache& layer = model->caches[i];
    if (layer.is_shared()) {
      for (Sequence* s : seqs) s->normal_cache[i] = std::make_shared<KvCache>(layer);
      continue;
    }
    if (!must(layer.k(), "clone_out_cache")) continue;
    const Buffers bufs = buffers_of(&layer);
    auto ks = must(bufs.k->chunk(seqs.size(), 0), "clone_out_cache");
    auto vs = must(bufs.v->chunk(seqs.size(), 0), "clone_out_cache");
    if (ks.size() != seqs.size() || vs.size() != seqs.size())
      throw Panic("clone_out_cache: batch rows do not match the step's sequences");
    for (std::size_t j = 0; j < seqs.size(); ++j) {
      KvCache mine = layer;
      if (auto* sc = mine.single()) {
        sc->k.buffer = ks[j];
        sc->v.buffer = vs[j];
      } else if (auto* rc = mine.rotating()) {
        rc->k.buffer = ks[j];
        rc->v.buffer = vs[j];
        rc->k.last_output.reset();
        rc->v.last_output.reset();
      }
      // A lone sequence's growable buffers are now held by it and the model
      // only (a fresh buffer of the step, or its own from the last one).
      mine.sole_owner.value = seqs.size() == 1 && mine.is_single();
      seqs[j]->normal_cache[i] = std::make_shared<KvCache>(std::move(mine));
    }
  }
}

void NormalCacheManager::set_none_cache(const CacheManagerTarget& pipeline,
                                        std::span<Sequence* const> seqs,
                                        bool load_preallocated_cache) const {
  auto model = pipeline.cache->normal();
  auto reset_all = [&] {
    for (KvCache& c : model->caches) c.reset();
  };
  const bool all_preallocated =
      std::all_of(seqs.begin(), seqs.end(), [](Sequence* s) { return s->preallocated_cache.has_value(); });
  if (!all_preallocated) {
    reset_all();
    return;
  }
  std::vector<Device> devices;
  for (std::size_t i = 0; i < model->caches.size(); ++i) {
    if (!pipeline.mapper) {
      devices.push_back(Device::cpu());
      continue;
    }
    auto d = pipeline.mapper->device_for(i, false);
    if (!d) throw Panic("Internal bug, layer out of range!");
    devices.push_back(*d);
  }
  const std::vector<KvCache> templates = model->caches;
  if (!load_preallocated_cache) {
    reset_all();
    return;
  }
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const KvCache& t = templates[i];
    KvCache& layer = model->caches[i];
    if (t.is_shared()) continue;
    if (auto* r = t.rotating()) {
      layer = KvCache{KvCache::Rotating{RotatingCache::new_(r->k.dim, r->k.max_seq_len),
                                        RotatingCache::new_(r->v.dim, r->v.max_seq_len)}};
      auto* lr = layer.rotating();
      lr->k.capacity = r->k.capacity;
      lr->v.capacity = r->v.capacity;
      continue;
    }
    const KvCache::Single& s = *t.single();
    std::vector<Tensor> ks, vs;
    bool missing = false;
    for (Sequence* seq : seqs) {
      const auto& pre = *seq->preallocated_cache;
      if (i >= pre.size() || !pre[i]) {
        missing = true;
        break;
      }
      auto k = pre[i]->first.to_device(devices[i]);
      auto v = pre[i]->second.to_device(devices[i]);
      if (!k || !v) throw Panic("Could not prepare cache");
      ks.push_back(std::move(*k));
      vs.push_back(std::move(*v));
    }
    if (missing) {
      layer.reset();
      continue;
    }
    Tensor k = ks.size() == 1 ? ks[0] : must(Tensor::cat(std::span<const Tensor>(ks), 0), "set_none_cache");
    Tensor v = vs.size() == 1 ? vs[0] : must(Tensor::cat(std::span<const Tensor>(vs), 0), "set_none_cache");
    SingleCache kc = SingleCache::new_(s.k.dim, s.k.max_seq_len, must(k.dim(s.k.dim), "set_none_cache"));
    kc.buffer = must(k.zeros_like(), "set_none_cache");
    SingleCache vc = SingleCache::new_(s.v.dim, s.v.max_seq_len, must(v.dim(s.v.dim), "set_none_cache"));
    vc.buffer = must(v.zeros_like(), "set_none_cache");
    layer = KvCache{KvCache::Single{std::move(kc), std::move(vc)}};
  }
}

void FullCacheManager::clone_in_cache(const CacheManagerTarget& pipeline,
                                      std::span<Sequence* const> seqs) const {
  require_sequences(seqs, "clone_in_cache");
  Cache& cache = pipeline.cache->full();
  const std::size_t layers = pipeline.num_hidden_layers;
  {
    auto l = cache.lock();
    corrin_core::clone_in_cache(layers, *l, seqs, SeqCacheKind::Main);
  }
  if (pipeline.is_xlora && !pipeline.no_kv_cache) {
    auto l = cache.xlora_lock();
    corrin_core::clone_in_cache(layers, *l, seqs, SeqCacheKind::XLora);
  }
  if (pipeline.is_xlora) *cache.get_scalings_cache() = seqs[0]->scaling_cache;
}

void FullCacheManager::clone_out_cache(const CacheManagerTarget& pipeline,
                                       std::span<Sequence* const> seqs) const {
  require_sequences(seqs, "clone_out_cache");
  Cache& cache = pipeline.cache->full();
  const std::size_t layers = pipeline.num_hidden_layers;
  {
    auto l = cache.lock();
    corrin_core::clone_out_cache(layers, *l, seqs, SeqCacheKind::Main);
  }
  if (pipeline.is_xlora && !pipeline.no_kv_cache) {
    auto l = cache.xlora_lock();
    corrin_core::clone_out_cache(layers, *l, seqs, SeqCacheKind::XLora);
  }
  if (pipeline.is_xlora) seqs[0]->scaling_cache = *cache.get_scalings_cache();
}

void FullCacheManager::set_none_cache(const CacheManagerTarget& pipeline, std::span<Sequence* const>,
                                      bool) const {
  Cache& cache = pipeline.cache->full();
  const LayerCaches empty(pipeline.num_hidden_layers);
  *cache.lock() = empty;
  if (cache.is_xlora()) *cache.xlora_lock() = empty;
}

}  // namespace corrin_core
