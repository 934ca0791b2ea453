#include "kv_cache/full_cache.h"

#include <string>

#include "tessra_core/result.h"

namespace corrin_core {

namespace {

using tessra_core::Panic;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw Panic(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

LayerCaches& seq_list(Sequence& s, SeqCacheKind kind) {
  if (kind == SeqCacheKind::Main) return s.layer_cache;
  if (!s.xlora_cache) throw Panic("No X-LoRA cache.");
  return *s.xlora_cache;
}

}  // namespace

Cache Cache::new_(std::size_t layers, bool is_xlora) {
  Cache c;
  c.layers_ = Locked<LayerCaches>::make(layers);
  if (is_xlora) {
    c.xlora_layers_ = Locked<LayerCaches>::make(layers);
    c.scalings_ = Locked<std::optional<Tensor>>::make();
  }
  return c;
}

Locked<LayerCaches>::Guard Cache::lock() const { return layers_->lock_spin(); }

Locked<LayerCaches>::Guard Cache::xlora_lock() const {
  if (!xlora_layers_) throw Panic("No X-LoRA cache.");
  return xlora_layers_->lock_spin();
}

Locked<std::optional<Tensor>>::Guard Cache::get_scalings_cache() const {
  if (!scalings_) throw Panic("No X-LoRA scalings cache.");
  return scalings_->lock_spin();
}

Result<KvPair> Cache::update_kv_cache(std::optional<KvPair>& entry, const Tensor& k,
                                      const Tensor& v) {
  Tensor nk = k, nv = v;
  if (entry) {
    nk = TRY(TRY(Tensor::cat({entry->first, k}, 2)).contiguous());
    nv = TRY(TRY(Tensor::cat({entry->second, v}, 2)).contiguous());
  }
  entry = KvPair(nk, nv);
  return KvPair(TRY(nk.contiguous()), TRY(nv.contiguous()));
}

Result<std::tuple<Tensor, Tensor, std::optional<Tensor>>> Cache::update_kv_cache_sliding_window(
    std::optional<KvPair>& entry, const Tensor& k, const Tensor& v, std::optional<Tensor> mask,
    std::optional<std::size_t> sliding_window) {
  Tensor nk = k, nv = v;
  if (entry) {
    Tensor k0 = entry->first, v0 = entry->second;
    if (sliding_window) {
      const std::size_t w = *sliding_window;
      const std::size_t len = TRY(k0.dim(2));
      if (len > w) {
        const std::size_t keep = w == 0 ? 0 : w - 1;
        k0 = TRY(k0.narrow(2, len - keep, keep));
        v0 = TRY(v0.narrow(2, len - keep, keep));
        if (mask) {
          const std::size_t m = TRY(mask->dim(1));
          if (m < keep)
            return tl::unexpected(tessra_core::Error::msg(
                "sliding window mask has fewer columns than the window keeps"));
          Tensor cut = TRY(mask->narrow(1, m - keep, keep));
          std::vector<std::size_t> one = cut.dims();
          one.back() = 1;
          Tensor ones = TRY(Tensor::ones(tessra_core::Shape(std::move(one)), cut.dtype(), cut.device()));
          mask = TRY(Tensor::cat({cut, ones}, tessra_core::D::Last));
        }
      }
    }
    nk = TRY(TRY(Tensor::cat({k0, k}, 2)).contiguous());
    nv = TRY(TRY(Tensor::cat({v0, v}, 2)).contiguous());
  }
  entry = KvPair(nk, nv);
  return std::tuple<Tensor, Tensor, std::optional<Tensor>>(TRY(nk.contiguous()),
                                                           TRY(nv.contiguous()), std::move(mask));
}

void clone_in_cache(std::size_t num_layers, LayerCaches& model, std::span<Sequence* const> seqs,
                    SeqCacheKind kind) {
  LayerCaches next(num_layers);
  for (std::size_t i = 0; i < num_layers; ++i) {
    std::vector<Tensor> ks, vs;
    bool absent = false;
    for (Sequence* s : seqs) {
      const LayerCaches& list = seq_list(*s, kind);
      if (i >= list.size() || !list[i]) {
        absent = true;
        break;
      }
      ks.push_back(list[i]->first);
      vs.push_back(list[i]->second);
    }
    if (absent || ks.empty()) continue;
    if (ks.size() == 1) {
      next[i] = KvPair(ks[0], vs[0]);
    } else {
      next[i] = KvPair(must(Tensor::cat(std::span<const Tensor>(ks), 0), "clone_in_cache"),
                       must(Tensor::cat(std::span<const Tensor>(vs), 0), "clone_in_cache"));
    }
  }
  model = std::move(next);
}

void clone_out_cache(std::size_t num_layers, const LayerCaches& model,
                     std::span<Sequence* const> seqs, SeqCacheKind kind) {
  for (std::size_t i = 0; i < num_layers && i < model.size(); ++i) {
    if (!model[i]) continue;
    auto ks = must(model[i]->first.chunk(seqs.size(), 0), "clone_out_cache");
    auto vs = must(model[i]->second.chunk(seqs.size(), 0), "clone_out_cache");
    if (ks.size() != seqs.size() || vs.size() != seqs.size())
      throw Panic("clone_out_cache: batch rows do not match the step's sequences");
    for (std::size_t j = 0; j < seqs.size(); ++j) {
      LayerCaches& list = seq_list(*seqs[j], kind);
      if (list.size() <= i) list.resize(i + 1);
      list[i] = KvPair(ks[j], vs[j]);
    }
  }
}

}  // namespace corrin_core
