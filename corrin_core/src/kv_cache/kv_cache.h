// The keys and values one attention layer has already seen, and a model's
// list of them. A layer appends the new positions on every forward pass and
// attends over what the append returns.
//
// No locking here: a NormalCache is used under its lock, held by the model for
// a forward pass. Copies of a KvCache share their buffers (tensor handles)
// until one side replaces its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kv_cache/locked.h"
#include "kv_cache/rotating_cache.h"
#include "kv_cache/single_cache.h"
#include "layers/masker.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

// Whether a sequence's layer cache is the only holder, besides the model's
// own cache, of its buffers. Copying the record never copies the mark (a copy
// shares the buffers), so only the record the cache manager made keeps it;
// moving keeps it.
struct SoleOwnerMark {
  bool value = false;
  SoleOwnerMark() = default;
  SoleOwnerMark(const SoleOwnerMark&) noexcept {}
  SoleOwnerMark& operator=(const SoleOwnerMark&) noexcept {
    value = false;
    return *this;
  }
  SoleOwnerMark(SoleOwnerMark&&) noexcept = default;
  SoleOwnerMark& operator=(SoleOwnerMark&&) noexcept = default;
};

// One layer's cache: growable, sliding-window, or reading another layer's.
struct KvCache {
  struct Single {
    SingleCache k, v;
  };
  struct Rotating {
    RotatingCache k, v;
  };
  struct Shared {
    std::size_t owner_layer = 0;
  };
  std::variant<Single, Rotating, Shared> value;

  KvCache() = default;
  // From one of the three kinds, as KvCache{Single{...}} and the like.
  KvCache(Single s) : value(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  KvCache(Rotating r) : value(std::move(r)) {}  // NOLINT(google-explicit-constructor)
  KvCache(Shared s) : value(s) {}               // NOLINT(google-explicit-constructor)

  // Set by the cache manager on a lone sequence's growable layers after a
  // step (see NormalCacheManager): the next step may append to the buffers
  // in place instead of copying them into the model's cache.
  SoleOwnerMark sole_owner;

  // Growable, no buffer yet, capacity 512 (or the given one).
  static KvCache new_single(std::size_t dim, std::size_t max_seq_len,
                            std::size_t capacity = kKvCacheGrowStep);
  static KvCache new_rotating(std::size_t dim, std::size_t window);
  static KvCache new_shared(std::size_t owner_layer);

  bool is_single() const { return std::holds_alternative<Single>(value); }
  bool is_rotating() const { return std::holds_alternative<Rotating>(value); }
  bool is_shared() const { return std::holds_alternative<Shared>(value); }
  // Null unless the layer is of that kind.
  Single* single() { return std::get_if<Single>(&value); }
  const Single* single() const { return std::get_if<Single>(&value); }
  Rotating* rotating() { return std::get_if<Rotating>(&value); }
  const Rotating* rotating() const { return std::get_if<Rotating>(&value); }
  const Shared* shared() const { return std::get_if<Shared>(&value); }

  // The K cache's current_seq_len; 0 for a shared layer.
  std::size_t current_seq_len() const;

  // Appends the new keys and values (F32 on the CPU stored as F16 when
  // cpu_kv_f16 says so) and returns the (K, V) pair to attend over. A failure
  // in the K cache leaves V untouched; one in V leaves K already appended.
  [[nodiscard]] Result<std::pair<Tensor, Tensor>> append(const Tensor& k, const Tensor& v);
  // The cached keys (values) at present; absent without a buffer and always
  // for a shared layer.
  [[nodiscard]] Result<std::optional<Tensor>> k() const;
  [[nodiscard]] Result<std::optional<Tensor>> v() const;
  // Rotating: the latest append's result; Single: as k() / v(); Shared: absent.
  [[nodiscard]] Result<std::optional<Tensor>> appended_k() const;
  [[nodiscard]] Result<std::optional<Tensor>> appended_v() const;
  // Back to no buffer and length 0; capacity survives.
  void reset();
  // Changes the visible length (K first, then V); try_set_len checks the
  // same things in the same order and changes nothing.
  [[nodiscard]] Result<void> set_len(std::size_t len);
  [[nodiscard]] Result<void> try_set_len(std::size_t len) const;
};

// Whether F32 keys and values are stored as F16 on the CPU: on when the CPU
// has AVX-512F or all of AVX2, FMA and F16C, unless CORRIN_CPU_KV_F32 is set
// to anything but "0". Decided once per process; thread-safe.
bool cpu_kv_f16();
// The decision itself, for a CPU with or without the features and the
// variable's value (absent when unset or not valid UTF-8).
bool cpu_kv_f16_decision(bool cpu_capable, const std::optional<std::string>& env_value);

// The largest K length over the layers that are not shared; 0 for none.
std::size_t past_kv_len(std::span<const KvCache> caches);

// What one layer of a model is built as.
struct NormalCacheType {
  struct Growable {
    std::size_t max_seq_len = 0;
  };
  struct Sliding {
    std::size_t window = 0;
  };
  struct Shared {
    std::size_t owner_layer = 0;
  };
  std::variant<Growable, Sliding, Shared> value;
};

// A model's per-layer caches, entry i for layer i. Models hold it shared and
// locked (inside their EitherCache) and lock it for a forward pass.
struct NormalCache final : PastKvLenCache {
  std::vector<KvCache> caches;

  NormalCache() = default;
  explicit NormalCache(std::vector<KvCache> c) : caches(std::move(c)) {}

  static SharedLocked<NormalCache> new_(std::size_t layers, std::size_t max_seq_len);
  // With a window every layer is sliding (max_seq_len unused); without, as new_.
  static SharedLocked<NormalCache> new_sliding(std::size_t layers, std::size_t max_seq_len,
                                               std::optional<std::size_t> window);
  static SharedLocked<NormalCache> from_types(std::span<const NormalCacheType> types);

  Result<std::size_t> get_past_kv_len() const override { return past_kv_len(caches); }
};

}  // namespace corrin_core
