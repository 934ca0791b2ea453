#include "kv_cache/kv_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "tessra_core/cpu/cpu_features.h"
#include "utils/env_text.h"
#include "utils/log_target.h"

namespace corrin_core {

namespace {

using tessra_core::DType;
using tessra_core::Error;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool cpu_kv_f16_decision(bool cpu_capable, const std::optional<std::string>& env_value) {
  if (!cpu_capable) return false;
  return !env_value || *env_value == "0";
}

bool cpu_kv_f16() {
  static const bool on = [] {
    const auto& f = tessra_core::cpu_features_cell();
    const bool capable = f.avx512f || (f.avx2 && f.fma && f.f16c);
    if (!capable) return false;
    const bool v = cpu_kv_f16_decision(true, utils::env_text("CORRIN_CPU_KV_F32"));
    if (v) engine_logger().info("Using f16 KV cache on CPU (set CORRIN_CPU_KV_F32=1 for f32).");
    return v;
  }();
  return on;
}

KvCache KvCache::new_single(std::size_t dim, std::size_t max_seq_len, std::size_t capacity) {
  return KvCache{Single{SingleCache::new_(dim, max_seq_len, capacity),
                        SingleCache::new_(dim, max_seq_len, capacity)}};
}

KvCache KvCache::new_rotating(std::size_t dim, std::size_t window) {
  return KvCache{Rotating{RotatingCache::new_(dim, window), RotatingCache::new_(dim, window)}};
}

KvCache KvCache::new_shared(std::size_t owner_layer) { return KvCache{Shared{owner_layer}}; }

std::size_t KvCache::current_seq_len() const {
  return std::visit(Overloaded{[](const Single& s) { return s.k.current_seq_len; },
                               [](const Rotating& r) { return r.k.current_seq_len; },
                               [](const Shared&) { return std::size_t{0}; }},
                    value);
}

Result<std::pair<Tensor, Tensor>> KvCache::append(const Tensor& k_in, const Tensor& v_in) {
  // A decode step's rows go straight into the f16 buffers: converting them
  // into new tensors first costs more than the few rows themselves.
  if (auto* s = single(); s != nullptr && cpu_kv_f16() && s->k.can_append_narrowed(k_in) &&
                          s->v.can_append_narrowed(v_in)) {
    s->k.append_narrowed(k_in);
    s->v.append_narrowed(v_in);
    auto kd = TRY(s->k.current_data());
    auto vd = TRY(s->v.current_data());
    return std::pair<Tensor, Tensor>(std::move(*kd), std::move(*vd));
  }
  Tensor k = TRY(k_in.contiguous());
  Tensor v = TRY(v_in.contiguous());
  if (k.device().is_cpu() && k.dtype() == DType::F32 && cpu_kv_f16()) {
    k = TRY(k.to_dtype(DType::F16));
    v = TRY(v.to_dtype(DType::F16));
  }
  if (auto* s = single()) {
    TRY(s->k.append(k));
    TRY(s->v.append(v));
    auto kd = TRY(s->k.current_data());
    auto vd = TRY(s->v.current_data());
    return std::pair<Tensor, Tensor>(std::move(*kd), std::move(*vd));
  }
  if (auto* r = rotating()) {
    Tensor ko = TRY(r->k.append(k));
    Tensor vo = TRY(r->v.append(v));
    return std::pair<Tensor, Tensor>(std::move(ko), std::move(vo));
  }
  return tl::unexpected(Error::msg(fmt::format(
      "attempted to append KV data to shared cache owned by layer {}", shared()->owner_layer)));
}

Result<std::optional<Tensor>> KvCache::k() const {
  if (auto* s = single()) return s->k.current_data();
  if (auto* r = rotating()) return r->k.current_data();
  return std::optional<Tensor>();
}

Result<std::optional<Tensor>> KvCache::v() const {
  if (auto* s = single()) return s->v.current_data();
  if (auto* r = rotating()) return r->v.current_data();
  return std::optional<Tensor>();
}

Result<std::optional<Tensor>> KvCache::appended_k() const {
  if (auto* r = rotating()) return r->k.last_output;
  return k();
}

Result<std::optional<Tensor>> KvCache::appended_v() const {
  if (auto* r = rotating()) return r->v.last_output;
  return v();
}

void KvCache::reset() {
  if (auto* s = single()) {
    s->k.reset();
    s->v.reset();
  } else if (auto* r = rotating()) {
    r->k.reset();
    r->v.reset();
  }
}

Result<void> KvCache::set_len(std::size_t len) {
  if (auto* s = single()) {
    TRY(s->k.set_len(len));
    TRY(s->v.set_len(len));
  } else if (auto* r = rotating()) {
    TRY(r->k.set_len(len));
    TRY(r->v.set_len(len));
  }
  return {};
}

Result<void> KvCache::try_set_len(std::size_t len) const {
  if (auto* s = single()) {
    TRY(s->k.try_set_len(len));
    TRY(s->v.try_set_len(len));
  } else if (auto* r = rotating()) {
    TRY(r->k.try_set_len(len));
    TRY(r->v.try_set_len(len));
  }
  return {};
}

std::size_t past_kv_len(std::span<const KvCache> caches) {
  std::size_t best = 0;
  for (const KvCache& c : caches) best = std::max(best, c.current_seq_len());
  return best;
}

SharedLocked<NormalCache> NormalCache::new_(std::size_t layers, std::size_t max_seq_len) {
  std::vector<KvCache> caches(layers, KvCache::new_single(2, max_seq_len));
  return Locked<NormalCache>::make(std::move(caches));
}

SharedLocked<NormalCache> NormalCache::new_sliding(std::size_t layers, std::size_t max_seq_len,
                                                   std::optional<std::size_t> window) {
  if (!window) return new_(layers, max_seq_len);
  std::vector<KvCache> caches(layers, KvCache::new_rotating(2, *window));
  return Locked<NormalCache>::make(std::move(caches));
}

SharedLocked<NormalCache> NormalCache::from_types(std::span<const NormalCacheType> types) {
  std::vector<KvCache> caches;
  caches.reserve(types.size());
  for (const NormalCacheType& t : types) {
    caches.push_back(std::visit(
        Overloaded{[](const NormalCacheType::Growable& g) { return KvCache::new_single(2, g.max_seq_len); },
                   [](const NormalCacheType::Sliding& s) { return KvCache::new_rotating(2, s.window); },
                   [](const NormalCacheType::Shared& s) { return KvCache::new_shared(s.owner_layer); }},
        t.value));
  }
  return Locked<NormalCache>::make(std::move(caches));
}

}  // namespace corrin_core
