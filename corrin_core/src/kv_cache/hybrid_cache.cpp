#include "kv_cache/hybrid_cache.h"

#include <utility>

#include "tessra_core/vec.h"
#include "utils/log_target.h"

namespace corrin_core {

namespace {

using tessra_core::Shape;

constexpr std::size_t kInitialSlots = 4;

Shape with_rows(std::size_t rows, const std::vector<std::size_t>& per_slot) {
  std::vector<std::size_t> dims{rows};
  dims.insert(dims.end(), per_slot.begin(), per_slot.end());
  return Shape(std::move(dims));
}

Result<Tensor> slot_index(std::size_t slot, Device device) {
  return Tensor::from_vec(tessra_core::Vec<uint32_t>{static_cast<uint32_t>(slot)}, Shape{1}, device);
}

// Row i of states written into target at row indices[i].
Result<void> scatter_rows(Tensor& target, std::span<const uint32_t> indices, const Tensor& states) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    Tensor row = TRY(TRY(TRY(states.get(i)).unsqueeze(0)).contiguous());
    TRY(target.slice_set(row, 0, indices[i]));
  }
  return {};
}

}  // namespace

Result<RecurrentStatePool> RecurrentStatePool::new_(std::size_t conv_dim, std::size_t conv_width,
                                                    std::vector<std::size_t> recurrent_state_shape,
                                                    DType conv_dtype, DType recurrent_dtype,
                                                    Device device) {
  Tensor conv = TRY(Tensor::zeros(Shape{kInitialSlots, conv_dim, conv_width}, conv_dtype, device));
  Tensor rec = TRY(Tensor::zeros(with_rows(kInitialSlots, recurrent_state_shape), recurrent_dtype, device));
  RecurrentStatePool p(std::move(conv), std::move(rec));
  p.free_slots = {3, 2, 1, 0};
  p.recurrent_state_shape = std::move(recurrent_state_shape);
  p.capacity = kInitialSlots;
  p.conv_dim = conv_dim;
  p.conv_width = conv_width;
  p.device = device;
  p.conv_dtype = conv_dtype;
  p.recurrent_dtype = recurrent_dtype;
  return p;
}

std::optional<std::size_t> RecurrentStatePool::allocate() {
  if (free_slots.empty()) {
    if (auto r = grow(); !r) {
      engine_logger().error("Failed to grow recurrent state pool: {}", r.error().message());
      return std::nullopt;
    }
  }
  const std::size_t s = free_slots.back();
  free_slots.pop_back();
  if (!reset_slot(s)) engine_logger().warn("Failed to reset recurrent state slot {}, state may be stale", s);
  return s;
}

Result<void> RecurrentStatePool::grow() {
  const std::size_t n = 2 * capacity;
  Tensor conv = TRY(Tensor::zeros(Shape{n, conv_dim, conv_width}, conv_dtype, device));
  TRY(conv.slice_set(conv_state, 0, 0));
  Tensor rec = TRY(Tensor::zeros(with_rows(n, recurrent_state_shape), recurrent_dtype, device));
  TRY(rec.slice_set(recurrent_state, 0, 0));
  for (std::size_t s = n; s > capacity; --s) free_slots.push_back(s - 1);
  conv_state = std::move(conv);
  recurrent_state = std::move(rec);
  capacity = n;
  engine_logger().info("Recurrent state pool grew to capacity {}", n);
  return {};
}

Result<void> RecurrentStatePool::reset_slot(std::size_t slot) {
  Tensor conv = TRY(Tensor::zeros(Shape{1, conv_dim, conv_width}, conv_dtype, device));
  Tensor rec = TRY(Tensor::zeros(with_rows(1, recurrent_state_shape), recurrent_dtype, device));
  TRY(conv_state.slice_set(conv, 0, slot));
  TRY(recurrent_state.slice_set(rec, 0, slot));
  return {};
}

Result<void> RecurrentStatePool::reset() {
  conv_state = TRY(conv_state.zeros_like());
  recurrent_state = TRY(recurrent_state.zeros_like());
  free_slots.clear();
  for (std::size_t s = capacity; s > 0; --s) free_slots.push_back(s - 1);
  return {};
}

Result<void> RecurrentStatePool::scatter_conv_state_for_indices(std::span<const uint32_t> indices,
                                                                const Tensor& states) {
  return scatter_rows(conv_state, indices, states);
}

Result<void> RecurrentStatePool::scatter_recurrent_state_for_indices(
    std::span<const uint32_t> indices, const Tensor& states) {
  return scatter_rows(recurrent_state, indices, states);
}

Result<void> RecurrentStatePool::scatter_conv_state_with_host_indices(
    const Tensor& indices, const std::optional<std::vector<uint32_t>>& host, const Tensor& states) {
  if (host) return scatter_conv_state_for_indices(*host, states);
  const std::vector<uint32_t> read = TRY(indices.to_vec1<uint32_t>());
  return scatter_conv_state_for_indices(read, states);
}

Result<void> RecurrentStatePool::scatter_recurrent_state_with_host_indices(
    const Tensor& indices, const std::optional<std::vector<uint32_t>>& host, const Tensor& states) {
  if (host) return scatter_recurrent_state_for_indices(*host, states);
  const std::vector<uint32_t> read = TRY(indices.to_vec1<uint32_t>());
  return scatter_recurrent_state_for_indices(read, states);
}

Result<HybridCache> HybridCache::new_(HybridCacheConfig config, DType dtype, Device device) {
  HybridCache c;
  for (HybridLayerType t : config.layer_types) {
    if (t == HybridLayerType::Attention) {
      c.layers.push_back(HybridLayerCache{KvCache::new_single(2, config.max_seq_len)});
    } else {
      RecurrentStatePool pool =
          TRY(RecurrentStatePool::new_(config.conv_dim, config.conv_width, config.recurrent_state_shape,
                                       dtype, config.recurrent_dtype.value_or(dtype), device));
      c.layers.push_back(HybridLayerCache{std::move(pool)});
    }
  }
  c.config = std::move(config);
  return c;
}

std::optional<std::size_t> HybridCache::allocate_seq() {
  std::vector<RecurrentStatePool*> pools;
  for (auto& l : layers)
    if (auto* p = l.recurrent()) pools.push_back(p);
  if (pools.empty()) return std::nullopt;
  auto roll_back = [&](std::size_t taken, std::size_t slot) {
    for (std::size_t k = 0; k < taken; ++k) pools[k]->free_slots.push_back(slot);
  };
  const std::optional<std::size_t> s0 = pools[0]->allocate();
  if (!s0) return std::nullopt;
  for (std::size_t k = 1; k < pools.size(); ++k) {
    const std::optional<std::size_t> s = pools[k]->allocate();
    if (!s) {
      roll_back(k, *s0);
      return std::nullopt;
    }
    if (*s != *s0) {
      engine_logger().warn(
          "Hybrid recurrent pool slot mismatch: expected {}, got {}. Rolling back allocation.", *s0,
          *s);
      pools[k]->free_slots.push_back(*s);
      roll_back(k, *s0);
      return std::nullopt;
    }
  }
  return s0;
}

void HybridCache::release_slot(std::size_t slot) {
  for (auto& l : layers)
    if (auto* p = l.recurrent()) p->free_slots.push_back(slot);
}

void HybridCache::set_state_indices_with_host(std::optional<Tensor> indices,
                                              std::optional<std::vector<uint32_t>> host) {
  state_indices = std::move(indices);
  state_indices_host = std::move(host);
}

void HybridCache::reset() {
  for (auto& l : layers) {
    if (auto* a = l.attention())
      a->reset();
    else
      (void)l.recurrent()->reset();
  }
  state_indices.reset();
  state_indices_host.reset();
}

Result<std::vector<RecurrentStateSnapshot>> HybridCache::snapshot_recurrent_state(
    std::size_t slot) const {
  std::vector<RecurrentStateSnapshot> out;
  for (const auto& l : layers) {
    const RecurrentStatePool* p = l.recurrent();
    if (!p) continue;
    const Tensor idx = TRY(slot_index(slot, p->device));
    out.push_back(RecurrentStateSnapshot{TRY(p->conv_state.index_select(idx, 0)),
                                         TRY(p->recurrent_state.index_select(idx, 0))});
  }
  return out;
}

Result<void> HybridCache::restore_recurrent_state(std::size_t slot,
                                                  std::span<const RecurrentStateSnapshot> snapshots) {
  std::size_t next = 0;
  for (auto& l : layers) {
    RecurrentStatePool* p = l.recurrent();
    if (!p) continue;
    if (next >= snapshots.size()) break;
    const RecurrentStateSnapshot& snap = snapshots[next++];
    const Tensor conv = TRY(snap.conv_state.to_device(p->device));
    const Tensor rec = TRY(snap.recurrent_state.to_device(p->device));
    const std::vector<uint32_t> idx = TRY(TRY(slot_index(slot, p->device)).to_vec1<uint32_t>());
    TRY(p->scatter_conv_state_for_indices(idx, conv));
    TRY(p->scatter_recurrent_state_for_indices(idx, rec));
  }
  return {};
}

Result<std::size_t> HybridCache::get_past_kv_len() const {
  for (const auto& l : layers)
    if (const KvCache* a = l.attention()) return a->current_seq_len();
  return std::size_t{0};
}

}  // namespace corrin_core
