// The whole key/value cache of one model: per-layer caches, the full cache,
// or the hybrid cache. The model owns it; the pipeline reaches it through the
// model.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "kv_cache/full_cache.h"
#include "kv_cache/hybrid_cache.h"
#include "kv_cache/kv_cache.h"
#include "kv_cache/locked.h"

namespace corrin_core {

class EitherCache {
 public:
  static EitherCache normal_cache(SharedLocked<NormalCache> c) { return EitherCache(std::move(c)); }
  static EitherCache full_cache(Cache c) { return EitherCache(std::move(c)); }
  static EitherCache hybrid_cache(SharedLocked<HybridCache> c) { return EitherCache(std::move(c)); }

  bool is_normal() const { return std::holds_alternative<SharedLocked<NormalCache>>(value_); }
  bool is_full() const { return std::holds_alternative<Cache>(value_); }
  bool is_hybrid() const { return std::holds_alternative<SharedLocked<HybridCache>>(value_); }

  // The locked per-layer caches (blocking). Asking for a kind the model does
  // not hold is an internal error that stops the process
  // ("Got full cache, expected normal cache." and so on).
  Locked<NormalCache>::Guard normal() const;
  // The full cache itself; no lock is taken.
  Cache& full();
  const Cache& full() const;
  Locked<HybridCache>::Guard hybrid() const;

  // The shared handles, for holders that lock later.
  const SharedLocked<NormalCache>& normal_handle() const;
  const SharedLocked<HybridCache>& hybrid_handle() const;

 private:
  template <class T>
  explicit EitherCache(T v) : value_(std::move(v)) {}
  std::variant<SharedLocked<NormalCache>, Cache, SharedLocked<HybridCache>> value_;
};

}  // namespace corrin_core
