#include "kv_cache/cache_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "device_map/mappers.h"
#include "kv_cache/cache_fixtures.h"

namespace corrin_core {
namespace {

using testing::iota;
using testing::positions;
using testing::seq_values;
using testing::SeqFactory;
using testing::unwrap;

// A model with a normal cache of `layers` growable layers and the step's
// sequences, each with its own growable caches.
struct NormalStep {
  std::size_t layers;
  EitherCache cache;
  SeqFactory factory;
  std::vector<std::unique_ptr<Sequence>> owned;
  std::vector<Sequence*> seqs;
  NormalCacheManager manager;

  explicit NormalStep(std::size_t l)
      : layers(l), cache(EitherCache::normal_cache(NormalCache::new_(l, 4096))) {}

  CacheManagerTarget target() { return {&cache, layers, false, false, nullptr}; }

  // A sequence whose layer i holds len positions valued base + 10 i + p.
  Sequence* add(float base, std::size_t len = 4) {
    auto s = factory.of_len(owned.size() + 1, len, layers);
    for (std::size_t i = 0; i < layers; ++i) {
      KvCache c = KvCache::new_single(2, 4096);
      const float b = base + 10.0f * static_cast<float>(i);
      unwrap(c.append(positions(len, b), positions(len, b)));
      s->normal_cache[i] = std::make_shared<KvCache>(std::move(c));
    }
    seqs.push_back(s.get());
    owned.push_back(std::move(s));
    return seqs.back();
  }

  // What the model's forward pass does: one new position in every layer.
  void forward(float value) {
    auto g = cache.normal();
    for (auto& c : g->caches)
      if (!c.is_shared()) unwrap(c.append(positions(1, value, seqs.size()), positions(1, value, seqs.size())));
  }
};

TEST(NormalCacheManager, SingleSequenceDecodeStep) {
  NormalStep step(2);
  Sequence* s = step.add(0);
  const Tensor before = *s->normal_cache[1]->single()->k.buffer;
  step.manager.clone_in_cache(step.target(), step.seqs);
  {
    auto g = step.cache.normal();
    const auto& k = g->caches[1].single()->k;
    EXPECT_NE(k.buffer->id(), before.id());  // a copy: the model's appends stay its own
    EXPECT_EQ(k.current_seq_len, 4u);
    EXPECT_EQ(k.capacity, 512u);
  }
  step.forward(100);
  step.manager.clone_out_cache(step.target(), step.seqs);
  std::vector<float> want = iota(10, 4);
  want.push_back(100);
  EXPECT_EQ(seq_values(*unwrap(s->normal_cache[1]->k())), want);
  EXPECT_EQ(s->normal_cache[1]->current_seq_len(), 5u);
  // The sequence's previous buffer was not written by the step.
  EXPECT_EQ(seq_values(unwrap(before.narrow(2, 0, 5))), (std::vector<float>{10, 11, 12, 13, 0}));
}

// After its first step a lone sequence's buffers are held only by it and the
// model: later steps append to them in place. A copy of its caches (as the
// prefix cache keeps) is never marked, so a sequence built from one is copied
// into the model, and writes past a copy's length never change what it reads.
TEST(NormalCacheManager, LoneSequenceAppendsInPlaceAfterItsFirstStep) {
  NormalStep step(2);
  Sequence* s = step.add(0);
  step.manager.clone_in_cache(step.target(), step.seqs);
  step.forward(100);
  step.manager.clone_out_cache(step.target(), step.seqs);
  ASSERT_TRUE(s->normal_cache[1]->sole_owner.value);
  const KvCache kept = *s->normal_cache[1];  // e.g. a prefix-cache entry
  EXPECT_FALSE(kept.sole_owner.value);

  step.manager.clone_in_cache(step.target(), step.seqs);
  {
    auto g = step.cache.normal();
    EXPECT_TRUE(g->caches[1].single()->k.buffer->shares_storage_with(
        *s->normal_cache[1]->single()->k.buffer));
    EXPECT_FALSE(g->caches[1].sole_owner.value);
  }
  step.forward(101);
  step.manager.clone_out_cache(step.target(), step.seqs);
  std::vector<float> want = iota(10, 4);
  want.push_back(100);
  EXPECT_EQ(seq_values(*unwrap(kept.k())), want);
  want.push_back(101);
  EXPECT_EQ(seq_values(*unwrap(s->normal_cache[1]->k())), want);

  // A sequence that starts from the copy gets a buffer of its own.
  s->normal_cache[1] = std::make_shared<KvCache>(kept);
  step.manager.clone_in_cache(step.target(), step.seqs);
  auto g = step.cache.normal();
  EXPECT_FALSE(g->caches[1].single()->k.buffer->shares_storage_with(*kept.single()->k.buffer));
}

// Several sequences in one step always stack copies, marked or not.
TEST(NormalCacheManager, MarkedSequencesInOneBatchAreCopied) {
  NormalStep step(1);
  Sequence* a = step.add(0);
  step.manager.clone_in_cache(step.target(), step.seqs);
  step.forward(100);
  step.manager.clone_out_cache(step.target(), step.seqs);
  ASSERT_TRUE(a->normal_cache[0]->sole_owner.value);
  step.add(200, 5);
  step.manager.clone_in_cache(step.target(), step.seqs);
  auto g = step.cache.normal();
  EXPECT_FALSE(g->caches[0].single()->k.buffer->shares_storage_with(
      *a->normal_cache[0]->single()->k.buffer));
}

TEST(NormalCacheManager, ThreeSequencesStackAndEachGetsItsOwnRowsBack) {
  NormalStep step(2);
  for (float base : {0.0f, 200.0f, 400.0f}) step.add(base);
  step.manager.clone_in_cache(step.target(), step.seqs);
  {
    auto g = step.cache.normal();
    EXPECT_EQ(unwrap(g->caches[0].single()->k.buffer->dim(0)), 3u);
  }
  step.forward(100);
  step.manager.clone_out_cache(step.target(), step.seqs);
  for (std::size_t j = 0; j < 3; ++j) {
    const float base = 200.0f * static_cast<float>(j);
    std::vector<float> want = iota(base + 10, 4);
    want.push_back(100.0f + 100.0f * static_cast<float>(j));  // row j of the batched step
    auto k = *unwrap(step.seqs[j]->normal_cache[1]->k());
    EXPECT_EQ(unwrap(k.dim(0)), 1u);
    EXPECT_EQ(seq_values(k), want) << j;
  }
}

TEST(NormalCacheManager, AbsentLayersResetOrStayZero) {
  NormalStep step(2);
  step.add(0);
  step.add(200);
  // A later sequence without layer 0: its rows are zeros.
  step.seqs[1]->normal_cache[0].reset();
  step.manager.clone_in_cache(step.target(), step.seqs);
  {
    auto g = step.cache.normal();
    const Tensor k = *unwrap(g->caches[0].k());
    EXPECT_EQ(seq_values(k, 0), iota(0, 4));
    EXPECT_EQ(seq_values(k, 1), (std::vector<float>{0, 0, 0, 0}));
  }
  // A first sequence without layer 1: the model's layer is reset.
  step.seqs[0]->normal_cache[1].reset();
  step.manager.clone_in_cache(step.target(), step.seqs);
  auto g = step.cache.normal();
  EXPECT_FALSE(unwrap(g->caches[1].k()));
  EXPECT_EQ(g->caches[1].current_seq_len(), 0u);
}

TEST(NormalCacheManager, CloneOutSkipsLayersWithoutDataAndCopiesSharedLayers) {
  NormalStep step(3);
  Sequence* s = step.add(0);
  {
    auto g = step.cache.normal();
    g->caches[2] = KvCache::new_shared(0);
    unwrap(g->caches[0].append(positions(2, 7), positions(2, 7)));
  }
  const auto kept = s->normal_cache[1];
  step.manager.clone_out_cache(step.target(), step.seqs);
  EXPECT_EQ(seq_values(*unwrap(s->normal_cache[0]->k())), iota(7, 2));
  EXPECT_EQ(s->normal_cache[1], kept);
  ASSERT_TRUE(s->normal_cache[2]->shared());
  EXPECT_EQ(s->normal_cache[2]->shared()->owner_layer, 0u);
}

TEST(NormalCacheManager, BuffersOfDifferentCapacityStackIntoTheLongest) {
  NormalStep step(1);
  step.add(0);
  Sequence* big = step.add(200);
  // Same length, but a buffer created at a larger kept capacity.
  KvCache c = KvCache::new_single(2, 4096, 1024);
  unwrap(c.append(positions(4, 200), positions(4, 200)));
  big->normal_cache[0] = std::make_shared<KvCache>(std::move(c));
  step.manager.clone_in_cache(step.target(), step.seqs);
  step.forward(100);
  step.manager.clone_out_cache(step.target(), step.seqs);
  EXPECT_EQ(seq_values(*unwrap(step.seqs[0]->normal_cache[0]->k())), (std::vector<float>{0, 1, 2, 3, 100}));
  EXPECT_EQ(seq_values(*unwrap(big->normal_cache[0]->k())), (std::vector<float>{200, 201, 202, 203, 200}));
  EXPECT_EQ(big->normal_cache[0]->single()->k.capacity, 1024u);
}

TEST(NormalCacheManager, SetNoneCacheResetsOrPreallocates) {
  NormalStep step(3);
  step.add(0);
  step.add(200);
  {
    auto g = step.cache.normal();
    g->caches[1] = KvCache::new_rotating(2, 16);
    g->caches[2] = KvCache::new_shared(0);
    for (auto& c : g->caches)
      if (!c.is_shared()) unwrap(c.append(positions(3, 0, 2), positions(3, 0, 2)));
  }
  auto prealloc = [&](std::size_t len) {
    std::vector<std::optional<KvPair>> layers;
    for (std::size_t i = 0; i < 3; ++i) layers.push_back(KvPair(positions(len, 0), positions(len, 0)));
    return layers;
  };
  // One sequence without a preallocated cache: every layer is reset.
  step.seqs[0]->preallocated_cache = prealloc(1024);
  step.manager.set_none_cache(step.target(), step.seqs, true);
  {
    auto g = step.cache.normal();
    EXPECT_FALSE(unwrap(g->caches[0].k()));
    EXPECT_FALSE(unwrap(g->caches[1].k()));
    EXPECT_TRUE(g->caches[2].is_shared());
    unwrap(g->caches[0].append(positions(3, 0, 2), positions(3, 0, 2)));
  }
  // Everyone preallocated: the growable layer gets its final size at once.
  step.seqs[1]->preallocated_cache = prealloc(1024);
  step.manager.set_none_cache(step.target(), step.seqs, true);
  {
    auto g = step.cache.normal();
    const auto& k = g->caches[0].single()->k;
    ASSERT_TRUE(k.buffer);
    EXPECT_EQ(k.buffer->dims(), (std::vector<std::size_t>{2, 2, 1024, 4}));
    EXPECT_EQ(k.capacity, 1024u);
    EXPECT_EQ(k.current_seq_len, 0u);
    EXPECT_TRUE(g->caches[1].is_rotating());
    EXPECT_FALSE(g->caches[1].rotating()->k.buffer);
    EXPECT_EQ(g->caches[1].rotating()->k.max_seq_len, 16u);
  }
  // Without the flag the layers are reset even with preallocated caches.
  step.manager.set_none_cache(step.target(), step.seqs, false);
  auto g = step.cache.normal();
  EXPECT_FALSE(g->caches[0].single()->k.buffer);
}

TEST(NormalCacheManager, SetNoneCacheAsksTheMapperForEveryLayer) {
  NormalStep step(2);
  step.add(0);
  step.seqs[0]->preallocated_cache = std::vector<std::optional<KvPair>>(2);
  DummyDeviceMapper mapper(tessra_core::Device::cpu());
  CacheManagerTarget t = step.target();
  t.mapper = &mapper;
  step.manager.set_none_cache(t, step.seqs, true);  // absent entries: layers reset
  auto g = step.cache.normal();
  EXPECT_FALSE(g->caches[0].single()->k.buffer);
}

TEST(FullCacheManager, XLoraScalingsTravelWithTheFirstSequence) {
  SeqFactory factory;
  EitherCache cache = EitherCache::full_cache(Cache::new_(1, true));
  std::vector<std::unique_ptr<Sequence>> owned;
  std::vector<Sequence*> seqs;
  for (int j = 0; j < 2; ++j) {
    SequenceParams p;
    p.id = static_cast<std::size_t>(j);
    p.tokens = {1, 2};
    p.layers = 1;
    p.is_xlora = true;
    p.response_sender = factory.ch.first;
    owned.push_back(Sequence::new_waiting(std::move(p),
                                          unwrap(Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {})),
                                          factory.group));
    owned.back()->layer_cache[0] = KvPair(positions(2, 0), positions(2, 0));
    (*owned.back()->xlora_cache)[0] = KvPair(positions(2, 5), positions(2, 5));
    seqs.push_back(owned.back().get());
  }
  seqs[0]->scaling_cache = positions(1, 42);
  seqs[1]->scaling_cache = positions(1, 7);
  const CacheManagerTarget t{&cache, 1, true, false, nullptr};
  FullCacheManager m;
  m.clone_in_cache(t, seqs);
  ASSERT_TRUE(*cache.full().get_scalings_cache());
  EXPECT_EQ(seq_values(**cache.full().get_scalings_cache()), (std::vector<float>{42}));
  EXPECT_EQ(unwrap((*cache.full().xlora_lock())[0]->first.dim(0)), 2u);

  *cache.full().get_scalings_cache() = positions(1, 99);
  m.clone_out_cache(t, seqs);
  EXPECT_EQ(seq_values(*seqs[0]->scaling_cache), (std::vector<float>{99}));
  EXPECT_EQ(seq_values(*seqs[1]->scaling_cache), (std::vector<float>{7}));

  m.set_none_cache(t, seqs, true);
  EXPECT_FALSE((*cache.full().lock())[0]);
  EXPECT_FALSE((*cache.full().xlora_lock())[0]);
}

}  // namespace
}  // namespace corrin_core
