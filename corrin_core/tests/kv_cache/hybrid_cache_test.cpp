#include "kv_cache/hybrid_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "kv_cache/cache_fixtures.h"
#include "utils/log_target.h"

namespace corrin_core {
namespace {

using testing::positions;
using testing::unwrap;
using tessra_core::Shape;
using L = HybridLayerType;

HybridCacheConfig config(std::vector<L> types, std::vector<std::size_t> rec_shape = {2, 3}) {
  HybridCacheConfig c;
  c.layer_types = std::move(types);
  c.recurrent_state_shape = std::move(rec_shape);
  c.conv_dim = 3;
  c.conv_width = 4;
  c.max_seq_len = 4096;
  return c;
}

HybridCache make(std::vector<L> types, std::vector<std::size_t> rec_shape = {2, 3}) {
  return unwrap(HybridCache::new_(config(std::move(types), std::move(rec_shape)), DType::F32,
                                  tessra_core::Device::cpu()));
}

std::vector<RecurrentStatePool*> pools(HybridCache& c) {
  std::vector<RecurrentStatePool*> out;
  for (auto& l : c.layers)
    if (auto* p = l.recurrent()) out.push_back(p);
  return out;
}

// A (1, per-slot shape) tensor filled with `value`.
Tensor filled(std::vector<std::size_t> per_slot, float value) {
  per_slot.insert(per_slot.begin(), 1);
  return unwrap(unwrap(Tensor::ones(Shape(per_slot), DType::F32, tessra_core::Device::cpu())) * static_cast<double>(value));
}

// Sum of one row of a pool tensor.
float row_sum(const Tensor& t, std::size_t row) {
  Tensor r = unwrap(unwrap(t.get(row)).flatten_all());
  float s = 0;
  for (float x : unwrap(unwrap(r.contiguous()).to_vec1<float>())) s += x;
  return s;
}

void write_slot(HybridCache& c, uint32_t slot, float value) {
  const std::vector<uint32_t> idx{slot};
  for (auto* p : pools(c)) {
    unwrap(p->scatter_conv_state_for_indices(idx, filled({p->conv_dim, p->conv_width}, value)));
    unwrap(p->scatter_recurrent_state_for_indices(idx, filled(p->recurrent_state_shape, value)));
  }
}

struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  LogCapture() { engine_logger().sinks().push_back(sink); }
  ~LogCapture() {
    auto& sinks = engine_logger().sinks();
    std::erase(sinks, sink);
  }
  std::vector<std::string> lines() { return sink->last_formatted(); }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(HybridCache, SlotsAreHandedOutInOrderAndPoolsGrowTogether) {
  LogCapture log;
  HybridCache c = make({L::Attention, L::Recurrent, L::Attention, L::Recurrent});
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(c.allocate_seq(), s);
    write_slot(c, static_cast<uint32_t>(s), static_cast<float>(s + 1));
  }
  EXPECT_EQ(c.allocate_seq(), 4u);
  EXPECT_EQ(log.count("Recurrent state pool grew to capacity 8"), 2u);
  for (auto* p : pools(c)) {
    EXPECT_EQ(p->capacity, 8u);
    EXPECT_EQ(unwrap(p->conv_state.dim(0)), 8u);
    for (std::size_t s = 0; s < 4; ++s)
      EXPECT_EQ(row_sum(p->conv_state, s), static_cast<float>((s + 1) * 12)) << s;
  }

  c.release_slot(1);
  EXPECT_EQ(c.allocate_seq(), 1u);
  for (auto* p : pools(c)) {
    EXPECT_EQ(row_sum(p->conv_state, 1), 0.0f);
    EXPECT_EQ(row_sum(p->recurrent_state, 1), 0.0f);
  }

  c.reset();
  EXPECT_EQ(c.allocate_seq(), 0u);
  for (auto* p : pools(c)) {
    EXPECT_EQ(p->capacity, 8u);
    EXPECT_EQ(row_sum(p->conv_state, 2), 0.0f);
  }
}

TEST(HybridCache, NoRecurrentLayersGiveNoSlot) {
  LogCapture log;
  HybridCache c = make({L::Attention, L::Attention});
  EXPECT_FALSE(c.allocate_seq());
  EXPECT_TRUE(log.lines().empty());
}

TEST(HybridCache, DisagreeingPoolsRollBack) {
  LogCapture log;
  HybridCache c = make({L::Recurrent, L::Recurrent});
  auto ps = pools(c);
  ps[1]->free_slots = {2, 3};  // hands out 3 where the first hands out 0
  const auto before0 = ps[0]->free_slots;
  const auto before1 = ps[1]->free_slots;
  EXPECT_FALSE(c.allocate_seq());
  EXPECT_EQ(log.count("Hybrid recurrent pool slot mismatch: expected 0, got 3. Rolling back allocation."), 1u);
  EXPECT_EQ(ps[0]->free_slots, before0);
  EXPECT_EQ(ps[1]->free_slots, before1);
}

TEST(HybridCache, SnapshotsAreCopiesAndRestoreIntoAnotherSlot) {
  HybridCache c = make({L::Recurrent, L::Attention, L::Recurrent});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c.allocate_seq());
  write_slot(c, 2, 5.0f);
  const auto snaps = unwrap(c.snapshot_recurrent_state(2));
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].conv_state.dims(), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(snaps[0].recurrent_state.dims(), (std::vector<std::size_t>{1, 2, 3}));
  write_slot(c, 2, 9.0f);
  EXPECT_EQ(row_sum(snaps[0].conv_state, 0), 60.0f);  // unchanged by the later write

  unwrap(c.restore_recurrent_state(5, snaps));
  for (auto* p : pools(c)) {
    EXPECT_EQ(row_sum(p->conv_state, 5), 60.0f);
    EXPECT_EQ(row_sum(p->recurrent_state, 5), 30.0f);
  }

  // Fewer snapshots than recurrent layers: the later layers keep their rows.
  write_slot(c, 4, 1.0f);
  unwrap(c.restore_recurrent_state(4, std::span(snaps).first(1)));
  EXPECT_EQ(row_sum(pools(c)[0]->conv_state, 4), 60.0f);
  EXPECT_EQ(row_sum(pools(c)[1]->conv_state, 4), 12.0f);
}

TEST(HybridCache, ScatterWithHostIndicesOrReadBack) {
  HybridCache c = make({L::Recurrent});
  auto* p = pools(c)[0];
  Tensor states = unwrap(Tensor::cat({filled({3, 4}, 2.0f), filled({3, 4}, 3.0f)}, 0));
  Tensor idx = unwrap(Tensor::from_vec(tessra_core::Vec<uint32_t>{3, 1}, Shape{2}, tessra_core::Device::cpu()));
  unwrap(p->scatter_conv_state_with_host_indices(idx, std::nullopt, states));
  EXPECT_EQ(row_sum(p->conv_state, 3), 24.0f);
  EXPECT_EQ(row_sum(p->conv_state, 1), 36.0f);
  unwrap(p->scatter_conv_state_with_host_indices(idx, std::vector<uint32_t>{0, 2}, states));
  EXPECT_EQ(row_sum(p->conv_state, 0), 24.0f);
  EXPECT_EQ(row_sum(p->conv_state, 2), 36.0f);
}

TEST(HybridCache, EmptyRecurrentShapeHoldsOneElementPerSlot) {
  HybridCache c = make({L::Recurrent}, {});
  auto* p = pools(c)[0];
  EXPECT_EQ(p->recurrent_state.dims(), (std::vector<std::size_t>{4}));
  ASSERT_EQ(c.allocate_seq(), 0u);
  const auto snaps = unwrap(c.snapshot_recurrent_state(0));
  EXPECT_EQ(snaps[0].recurrent_state.dims(), (std::vector<std::size_t>{1}));
  unwrap(c.restore_recurrent_state(3, snaps));
}

TEST(HybridCache, PastLengthComesFromTheFirstAttentionLayer) {
  HybridCache c = make({L::Recurrent, L::Attention, L::Attention});
  unwrap(c.layers[1].attention()->append(positions(7, 0), positions(7, 0)));
  EXPECT_EQ(unwrap(c.get_past_kv_len()), 7u);

  HybridCache shared_first = make({L::Attention, L::Attention});
  shared_first.layers[0].value = KvCache::new_shared(1);
  unwrap(shared_first.layers[1].attention()->append(positions(3, 0), positions(3, 0)));
  EXPECT_EQ(unwrap(shared_first.get_past_kv_len()), 0u);

  EXPECT_EQ(unwrap(make({L::Recurrent}).get_past_kv_len()), 0u);
}

TEST(HybridCache, StateIndicesAreReplacedAndDroppedByReset) {
  HybridCache c = make({L::Recurrent});
  Tensor idx = unwrap(Tensor::from_vec(tessra_core::Vec<uint32_t>{1, 0}, Shape{2}, tessra_core::Device::cpu()));
  c.set_state_indices_with_host(idx, std::vector<uint32_t>{1, 0});
  EXPECT_EQ(c.state_indices_host, (std::vector<uint32_t>{1, 0}));
  c.reset();
  EXPECT_FALSE(c.state_indices);
  EXPECT_FALSE(c.state_indices_host);
}

}  // namespace
}  // namespace corrin_core
