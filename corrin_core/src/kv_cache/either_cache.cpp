#include "kv_cache/either_cache.h"

#include "tessra_core/result.h"

namespace corrin_core {

namespace {

[[noreturn]] void wrong_kind(const char* held, const char* wanted) {
  throw tessra_core::Panic(std::string("Got ") + held + " cache, expected " + wanted + " cache.");
}

}  // namespace

const SharedLocked<NormalCache>& EitherCache::normal_handle() const {
  if (auto* n = std::get_if<SharedLocked<NormalCache>>(&value_)) return *n;
  wrong_kind(is_full() ? "full" : "hybrid", "normal");
}

const SharedLocked<HybridCache>& EitherCache::hybrid_handle() const {
  if (auto* h = std::get_if<SharedLocked<HybridCache>>(&value_)) return *h;
  wrong_kind(is_full() ? "full" : "normal", "hybrid");
}

Locked<NormalCache>::Guard EitherCache::normal() const { return normal_handle()->lock(); }

Locked<HybridCache>::Guard EitherCache::hybrid() const { return hybrid_handle()->lock(); }

Cache& EitherCache::full() {
  if (auto* c = std::get_if<Cache>(&value_)) return *c;
  wrong_kind(is_normal() ? "normal" : "hybrid", "full");
}

const Cache& EitherCache::full() const {
  if (auto* c = std::get_if<Cache>(&value_)) return *c;
  wrong_kind(is_normal() ? "normal" : "hybrid", "full");
}

}  // namespace corrin_core
