#include "kv_cache/full_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "kv_cache/cache_fixtures.h"
#include "kv_cache/either_cache.h"
#include "tessra_core/result.h"

namespace corrin_core {
namespace {

using testing::iota;
using testing::positions;
using testing::seq_values;
using testing::SeqFactory;
using testing::unwrap;

std::size_t len_of(const Tensor& t) { return unwrap(t.dim(2)); }

TEST(FullCache, UpdateAppendsAlongTheSequenceAxis) {
  std::optional<KvPair> entry;
  auto [k1, v1] = unwrap(Cache::update_kv_cache(entry, positions(3, 0), positions(3, 10)));
  EXPECT_EQ(seq_values(k1), iota(0, 3));
  ASSERT_TRUE(entry);
  auto [k2, v2] = unwrap(Cache::update_kv_cache(entry, positions(2, 3), positions(2, 13)));
  EXPECT_EQ(seq_values(k2), iota(0, 5));
  EXPECT_EQ(seq_values(v2), iota(10, 5));
  EXPECT_EQ(len_of(entry->first), 5u);
}

TEST(FullCache, SlidingWindowCutsLongEntriesAndTheirMask) {
  struct Case {
    std::size_t cached;
    std::vector<float> keys;
  };
  for (const Case& c : {Case{6, {3, 4, 5, 6}}, Case{4, {0, 1, 2, 3, 6}}, Case{2, {0, 1, 6}}}) {
    std::optional<KvPair> entry = KvPair(positions(c.cached, 0), positions(c.cached, 0));
    auto [k, v, mask] = unwrap(Cache::update_kv_cache_sliding_window(
        entry, positions(1, 6), positions(1, 6), std::nullopt, 4));
    EXPECT_EQ(seq_values(k), c.keys) << c.cached;
    EXPECT_FALSE(mask);
  }
  std::optional<KvPair> entry = KvPair(positions(6, 0), positions(6, 0));
  Tensor mask = testing::row({0, 1, 2, 3, 4, 5, 6});
  mask = unwrap(mask.reshape(tessra_core::Shape{1, 7}));
  auto [k, v, m] = unwrap(Cache::update_kv_cache_sliding_window(entry, positions(1, 6),
                                                                positions(1, 6), mask, 4));
  ASSERT_TRUE(m);
  EXPECT_EQ(unwrap(m->to_vec2<float>()), (std::vector<std::vector<float>>{{4, 5, 6, 1}}));
}

struct TransferFixture {
  SeqFactory factory;
  std::vector<std::unique_ptr<Sequence>> owned;
  std::vector<Sequence*> seqs;

  void add(std::size_t layers, float base, std::size_t len = 3) {
    auto s = factory.of_len(owned.size() + 1, 4, layers);
    for (std::size_t i = 0; i < layers; ++i)
      s->layer_cache[i] = KvPair(positions(len, base + static_cast<float>(i)), positions(len, base));
    seqs.push_back(s.get());
    owned.push_back(std::move(s));
  }
};

TEST(FullCacheTransfer, CloneInStacksAndCloneOutSplitsBack) {
  TransferFixture f;
  for (float base : {0.0f, 10.0f, 20.0f}) f.add(2, base);
  LayerCaches model(2);
  clone_in_cache(2, model, f.seqs, SeqCacheKind::Main);
  ASSERT_TRUE(model[1]);
  EXPECT_EQ(unwrap(model[1]->first.dim(0)), 3u);
  EXPECT_EQ(seq_values(model[1]->first, 2), iota(21, 3));

  // The model grows its batch cache by one position, then hands rows back.
  for (auto& e : model) unwrap(Cache::update_kv_cache(e, positions(1, 50, 3), positions(1, 50, 3)));
  clone_out_cache(2, model, f.seqs, SeqCacheKind::Main);
  for (std::size_t j = 0; j < 3; ++j) {
    const auto& mine = f.seqs[j]->layer_cache[1];
    ASSERT_TRUE(mine);
    EXPECT_EQ(unwrap(mine->first.dim(0)), 1u);
    std::vector<float> want = iota(static_cast<float>(10 * j + 1), 3);
    want.push_back(50.0f + 100.0f * static_cast<float>(j));
    EXPECT_EQ(seq_values(mine->first), want) << j;
  }
}

TEST(FullCacheTransfer, OneSequenceIsUsedWithoutACopyAndGapsStayAbsent) {
  TransferFixture f;
  f.add(2, 0);
  LayerCaches model(2);
  clone_in_cache(2, model, f.seqs, SeqCacheKind::Main);
  EXPECT_EQ(model[0]->first.id(), f.seqs[0]->layer_cache[0]->first.id());

  f.add(2, 10);
  f.seqs[1]->layer_cache[1].reset();
  clone_in_cache(2, model, f.seqs, SeqCacheKind::Main);
  EXPECT_TRUE(model[0]);
  EXPECT_FALSE(model[1]);

  // Absent model layers leave the sequences' entries as they were.
  const auto kept = f.seqs[0]->layer_cache[1]->first.id();
  clone_out_cache(2, model, f.seqs, SeqCacheKind::Main);
  EXPECT_EQ(f.seqs[0]->layer_cache[1]->first.id(), kept);
}

TEST(EitherCacheKinds, WrongKindStopsWithItsMessage) {
  struct Case {
    EitherCache cache;
    int ask;  // 0 normal, 1 full, 2 hybrid
    std::string message;
  };
  auto hybrid = Locked<HybridCache>::make(unwrap(HybridCache::new_({}, DType::F32, tessra_core::Device::cpu())));
  std::vector<Case> cases;
  cases.push_back({EitherCache::full_cache(Cache::new_(1, false)), 0, "Got full cache, expected normal cache."});
  cases.push_back({EitherCache::hybrid_cache(hybrid), 0, "Got hybrid cache, expected normal cache."});
  cases.push_back({EitherCache::normal_cache(NormalCache::new_(1, 8)), 1, "Got normal cache, expected full cache."});
  cases.push_back({EitherCache::hybrid_cache(hybrid), 1, "Got hybrid cache, expected full cache."});
  cases.push_back({EitherCache::normal_cache(NormalCache::new_(1, 8)), 2, "Got normal cache, expected hybrid cache."});
  cases.push_back({EitherCache::full_cache(Cache::new_(1, false)), 2, "Got full cache, expected hybrid cache."});
  for (auto& c : cases) {
    try {
      if (c.ask == 0) (void)c.cache.normal();
      if (c.ask == 1) (void)c.cache.full();
      if (c.ask == 2) (void)c.cache.hybrid();
      ADD_FAILURE() << "no stop for " << c.message;
    } catch (const tessra_core::Panic& p) {
      EXPECT_EQ(std::string(p.what()), c.message);
    }
  }
  Cache plain = Cache::new_(2, false);
  EXPECT_THROW((void)plain.xlora_lock(), tessra_core::Panic);
  EXPECT_THROW((void)plain.get_scalings_cache(), tessra_core::Panic);
  EXPECT_EQ(plain.lock()->size(), 2u);
}

}  // namespace
}  // namespace corrin_core
