// The cache of a model that mixes attention layers with recurrent layers
// (short convolutions, state-space layers, gated delta nets): a KvCache per
// attention layer and a pool of per-sequence state slots per recurrent layer.
//
// Every running sequence owns one slot number, the same in every pool, from
// admission until it finishes; its rows stay in the pools between steps and
// are gathered and scattered through the batch's state indices. Nothing here
// locks: the caller holds the lock of the shared HybridCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kv_cache/kv_cache.h"
#include "layers/masker.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

using tessra_core::Device;
using tessra_core::DType;

enum class HybridLayerType : uint8_t { Attention = 0, Recurrent = 1 };

struct HybridCacheConfig {
  std::vector<HybridLayerType> layer_types;
  // One slot's recurrent state; empty means a single element per slot.
  std::vector<std::size_t> recurrent_state_shape;
  std::size_t conv_dim = 0;
  std::size_t conv_width = 0;
  std::optional<DType> recurrent_dtype;  // absent: the cache's element type
  std::size_t max_seq_len = 0;           // of every attention layer's KvCache
};

// Copies of one slot's rows of one recurrent layer.
struct RecurrentStateSnapshot {
  Tensor conv_state;       // (1, conv_dim, conv_width)
  Tensor recurrent_state;  // (1, recurrent_state_shape...)
};

// The per-sequence states of one recurrent layer; row s of both tensors
// belongs to slot s. Every slot below capacity is free exactly once or owned
// by exactly one running sequence.
struct RecurrentStatePool {
  std::vector<std::size_t> free_slots;  // a stack: allocation takes the last
  std::vector<std::size_t> recurrent_state_shape;
  Tensor conv_state;       // (capacity, conv_dim, conv_width)
  Tensor recurrent_state;  // (capacity, recurrent_state_shape...)
  std::size_t capacity = 0;
  std::size_t conv_dim = 0;
  std::size_t conv_width = 0;
  Device device;
  DType conv_dtype = DType::F32;
  DType recurrent_dtype = DType::F32;

  // Four zeroed slots, handed out as 0, 1, 2, 3.
  [[nodiscard]] static Result<RecurrentStatePool> new_(std::size_t conv_dim,
                                                       std::size_t conv_width,
                                                       std::vector<std::size_t> recurrent_state_shape,
                                                       DType conv_dtype, DType recurrent_dtype,
                                                       Device device);
  // A zeroed slot, growing the pool (doubling) when none is free; absent
  // when growing fails (logged).
  std::optional<std::size_t> allocate();
  [[nodiscard]] Result<void> grow();
  [[nodiscard]] Result<void> reset_slot(std::size_t slot);
  // Every row zeroed and every slot free; capacity kept.
  [[nodiscard]] Result<void> reset();
  // Row i of states becomes the state of slot indices[i]. Rows written before
  // a failure stay written.
  [[nodiscard]] Result<void> scatter_conv_state_for_indices(std::span<const uint32_t> indices,
                                                            const Tensor& states);
  [[nodiscard]] Result<void> scatter_recurrent_state_for_indices(
      std::span<const uint32_t> indices, const Tensor& states);
  // As above with the slots of a U32 index tensor; a host list naming the
  // same slots spares reading the tensor back.
  [[nodiscard]] Result<void> scatter_conv_state_with_host_indices(
      const Tensor& indices, const std::optional<std::vector<uint32_t>>& host,
      const Tensor& states);
  [[nodiscard]] Result<void> scatter_recurrent_state_with_host_indices(
      const Tensor& indices, const std::optional<std::vector<uint32_t>>& host,
      const Tensor& states);

 private:
  RecurrentStatePool(Tensor conv, Tensor rec) : conv_state(std::move(conv)), recurrent_state(std::move(rec)) {}
  friend struct HybridCache;
};

struct HybridLayerCache {
  std::variant<KvCache, RecurrentStatePool> value;

  KvCache* attention() { return std::get_if<KvCache>(&value); }
  const KvCache* attention() const { return std::get_if<KvCache>(&value); }
  RecurrentStatePool* recurrent() { return std::get_if<RecurrentStatePool>(&value); }
  const RecurrentStatePool* recurrent() const { return std::get_if<RecurrentStatePool>(&value); }
};

struct HybridCache final : PastKvLenCache {
  std::vector<HybridLayerCache> layers;
  HybridCacheConfig config;
  std::optional<std::vector<uint32_t>> state_indices_host;  // the batch's slots, in order
  std::optional<Tensor> state_indices;                      // the same, U32 on the pools' device

  [[nodiscard]] static Result<HybridCache> new_(HybridCacheConfig config, DType dtype,
                                                Device device);

  // One slot for a new sequence, the same in every pool; absent when no pool
  // can give one or the pools disagree (everything taken is given back).
  std::optional<std::size_t> allocate_seq();
  // The slot goes back to every pool; its rows are cleared by the next allocation.
  void release_slot(std::size_t slot);
  void set_state_indices_with_host(std::optional<Tensor> indices,
                                   std::optional<std::vector<uint32_t>> host);
  // Every layer reset and every slot free; the state indices dropped.
  void reset();
  // One snapshot per recurrent layer, in layer order (copies, not views).
  [[nodiscard]] Result<std::vector<RecurrentStateSnapshot>> snapshot_recurrent_state(
      std::size_t slot) const;
  // Writes the snapshots into the slot, one per recurrent layer in order;
  // layers past the last snapshot keep their rows.
  [[nodiscard]] Result<void> restore_recurrent_state(
      std::size_t slot, std::span<const RecurrentStateSnapshot> snapshots);

  // The first non-recurrent layer decides; 0 without attention layers.
  Result<std::size_t> get_past_kv_len() const override;
};

}  // namespace corrin_core
