#include "kv_cache/kv_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kv_cache/cache_fixtures.h"
#include "tessra_core/cpu/cpu_features.h"

namespace corrin_core {
namespace {

using testing::error_text;
using testing::iota;
using testing::positions;
using testing::seq_values;
using testing::unwrap;

std::size_t buffer_len(const KvCache& c) {
  if (auto* s = c.single()) return s->k.buffer ? unwrap(s->k.buffer->dim(2)) : 0;
  if (auto* r = c.rotating()) return r->k.buffer ? unwrap(r->k.buffer->dim(2)) : 0;
  return 0;
}

std::size_t len_of(const Tensor& t) { return unwrap(t.dim(2)); }

// ---- growable caches ----

TEST(KvCacheGrowable, FirstAppendSizesTheBufferInStepsOf512) {
  struct Case {
    std::size_t n, buffer;
  };
  for (const Case c : {Case{10, 512}, Case{512, 512}, Case{513, 1024}, Case{600, 1024}}) {
    KvCache cache = KvCache::new_single(2, 4096);
    auto [k, v] = unwrap(cache.append(positions(c.n, 0), positions(c.n, 0)));
    EXPECT_EQ(len_of(k), c.n);
    EXPECT_EQ(len_of(v), c.n);
    EXPECT_EQ(buffer_len(cache), c.buffer) << c.n;
    EXPECT_EQ(cache.single()->k.capacity, c.buffer);
  }
}

TEST(KvCacheGrowable, DecodeAppendsAcrossThe512BoundaryKeepTheHistory) {
  KvCache cache = KvCache::new_single(2, 4096);
  unwrap(cache.append(positions(509, 0), positions(509, 1)));
  for (std::size_t p = 509; p < 516; ++p) {
    auto [k, v] = unwrap(cache.append(positions(1, static_cast<float>(p)),
                                      positions(1, static_cast<float>(p) + 1)));
    EXPECT_EQ(len_of(k), p + 1);
    EXPECT_EQ(buffer_len(cache), p + 1 <= 512 ? 512u : 1024u);
  }
  auto k = unwrap(cache.k());
  auto v = unwrap(cache.v());
  ASSERT_TRUE(k && v);
  EXPECT_EQ(seq_values(*k), iota(0, 516));
  EXPECT_EQ(seq_values(*v), iota(1, 516));
  EXPECT_EQ(cache.current_seq_len(), 516u);
}

TEST(KvCacheGrowable, GrowthBeyondMaxSeqLenFailsAndKeepsTheData) {
  KvCache cache = KvCache::new_single(2, 300);
  unwrap(cache.append(positions(500, 0), positions(500, 0)));
  unwrap(cache.append(positions(12, 500), positions(12, 500)));  // fills the 512 buffer
  auto r = cache.append(positions(1, 512), positions(1, 512));
  EXPECT_EQ(error_text(r), "kv-cache: requested capacity (1024) above max seq len (300)");
  EXPECT_EQ(cache.current_seq_len(), 512u);
  EXPECT_EQ(buffer_len(cache), 512u);
  EXPECT_EQ(seq_values(*unwrap(cache.k())), iota(0, 512));
}

TEST(KvCacheGrowable, SetLenWithinCapacityOnly) {
  KvCache cache = KvCache::new_single(2, 4096);
  unwrap(cache.append(positions(10, 0), positions(10, 0)));
  unwrap(cache.set_len(4));
  EXPECT_EQ(len_of(*unwrap(cache.k())), 4u);
  unwrap(cache.set_len(300));  // between the length and the capacity
  EXPECT_EQ(len_of(*unwrap(cache.k())), 300u);
  EXPECT_EQ(error_text(cache.try_set_len(513)),
            "kv-cache: requested length (513) exceeds current capacity (512)");
  EXPECT_EQ(error_text(cache.set_len(513)),
            "kv-cache: requested length (513) exceeds current capacity (512)");
  EXPECT_EQ(cache.current_seq_len(), 300u);
}

TEST(KvCacheGrowable, ResetDropsDataButKeepsTheGrownCapacity) {
  std::vector<KvCache> layers{KvCache::new_single(2, 4096)};
  unwrap(layers[0].append(positions(600, 0), positions(600, 0)));
  layers[0].reset();
  EXPECT_FALSE(unwrap(layers[0].k()));
  EXPECT_EQ(past_kv_len(layers), 0u);
  unwrap(layers[0].append(positions(3, 0), positions(3, 0)));
  EXPECT_EQ(buffer_len(layers[0]), 1024u);
  EXPECT_EQ(past_kv_len(layers), 3u);
}

TEST(KvCacheGrowable, CopiesShareBuffersButNotLengths) {
  KvCache a = KvCache::new_single(2, 4096);
  unwrap(a.append(positions(5, 0), positions(5, 0)));
  KvCache b = a;
  unwrap(b.set_len(2));
  EXPECT_EQ(a.current_seq_len(), 5u);
  EXPECT_EQ(b.current_seq_len(), 2u);
  EXPECT_EQ(seq_values(*unwrap(b.k())), iota(0, 2));
}

// ---- sliding-window caches ----

TEST(KvCacheRotating, WindowOfEightGrowsThenKeepsTheLastEight) {
  KvCache cache = KvCache::new_rotating(2, 8);
  auto [k5, v5] = unwrap(cache.append(positions(5, 0), positions(5, 0)));
  EXPECT_EQ(len_of(k5), 5u);
  EXPECT_EQ(buffer_len(cache), 8u);
  for (std::size_t p = 5; p < 8; ++p) {
    auto [k, v] = unwrap(cache.append(positions(1, static_cast<float>(p)), positions(1, static_cast<float>(p))));
    EXPECT_EQ(len_of(k), p + 1);
  }
  auto [k9, v9] = unwrap(cache.append(positions(1, 8), positions(1, 8)));
  EXPECT_EQ(buffer_len(cache), 512u);
  EXPECT_EQ(cache.rotating()->k.write_pos, 8u);
  EXPECT_EQ(seq_values(k9), iota(1, 8));
  EXPECT_EQ(seq_values(v9), iota(1, 8));
  EXPECT_EQ(cache.current_seq_len(), 9u);
  EXPECT_EQ(seq_values(*unwrap(cache.appended_k())), iota(1, 8));
}

TEST(KvCacheRotating, ChunksThatOverflowTheWindowReturnRetainedPlusChunk) {
  struct Case {
    std::size_t held, chunk, returned;
    std::vector<float> returned_values, retained_values;
    std::size_t write_pos;
  };
  const std::vector<Case> cases = {
      {6, 4, 10, iota(0, 10), iota(2, 8), 8},
      {3, 20, 23, iota(0, 23), iota(15, 8), 8},
      {0, 12, 12, iota(0, 12), iota(4, 8), 8},
      {2, 3, 5, iota(0, 5), iota(0, 5), 5},  // fits: the window itself
  };
  for (const Case& c : cases) {
    KvCache cache = KvCache::new_rotating(2, 8);
    if (c.held) unwrap(cache.append(positions(c.held, 0), positions(c.held, 0)));
    auto base = static_cast<float>(c.held);
    auto [k, v] = unwrap(cache.append(positions(c.chunk, base), positions(c.chunk, base)));
    EXPECT_EQ(len_of(k), c.returned) << c.held << "+" << c.chunk;
    EXPECT_EQ(seq_values(k), c.returned_values);
    EXPECT_EQ(seq_values(*unwrap(cache.k())), c.retained_values);
    EXPECT_EQ(cache.rotating()->k.write_pos, c.write_pos);
  }
}

TEST(KvCacheRotating, LongDecodeKeepsTheWindowAndCompactsRarely) {
  KvCache cache = KvCache::new_rotating(2, 8);
  for (std::size_t p = 0; p < 1200; ++p)
    unwrap(cache.append(positions(1, static_cast<float>(p)), positions(1, static_cast<float>(p))));
  EXPECT_EQ(buffer_len(cache), 520u);  // window + 512 at most
  EXPECT_EQ(seq_values(*unwrap(cache.k())), iota(1192, 8));
  EXPECT_EQ(cache.current_seq_len(), 1200u);
}

TEST(KvCacheRotating, SetLenOnlyShortensBeforeTruncation) {
  KvCache cache = KvCache::new_rotating(2, 8);
  unwrap(cache.append(positions(5, 0), positions(5, 0)));
  unwrap(cache.set_len(3));
  EXPECT_EQ(cache.rotating()->k.write_pos, 3u);
  EXPECT_EQ(seq_values(*unwrap(cache.k())), iota(0, 3));
  EXPECT_FALSE(unwrap(cache.appended_k()));
  EXPECT_EQ(error_text(cache.set_len(4)),
            "Sliding KV cache cannot extend via set_len (current 3, requested 4)");

  KvCache full = KvCache::new_rotating(2, 8);
  unwrap(full.append(positions(9, 0), positions(9, 0)));
  EXPECT_EQ(error_text(full.try_set_len(7)),
            "Sliding KV cache cannot roll back after truncation (current_seq_len 9 > max_seq_len "
            "8, requested len 7)");
  EXPECT_EQ(error_text(full.set_len(10)),
            "Sliding KV cache cannot extend via set_len (current 9, requested 10)");
  unwrap(full.try_set_len(9));
}

// ---- shared layers and the past length ----

TEST(KvCacheShared, HoldsNothingAndRefusesAppends) {
  std::vector<KvCache> layers{KvCache::new_single(2, 4096), KvCache::new_shared(0),
                              KvCache::new_rotating(2, 4)};
  EXPECT_EQ(error_text(layers[1].append(positions(1, 0), positions(1, 0))),
            "attempted to append KV data to shared cache owned by layer 0");
  EXPECT_FALSE(unwrap(layers[1].k()));
  EXPECT_FALSE(unwrap(layers[1].v()));
  EXPECT_FALSE(unwrap(layers[1].appended_k()));
  EXPECT_FALSE(unwrap(layers[1].appended_v()));
  unwrap(layers[0].append(positions(3, 0), positions(3, 0)));
  unwrap(layers[2].append(positions(6, 0), positions(6, 0)));
  // A rotating layer counts every position appended, not the retained ones.
  EXPECT_EQ(past_kv_len(layers), 6u);
  EXPECT_EQ(past_kv_len(std::vector<KvCache>{KvCache::new_shared(3)}), 0u);
  EXPECT_EQ(past_kv_len(std::vector<KvCache>{}), 0u);
}

TEST(NormalCache, ConstructorsBuildTheLayerKinds) {
  auto plain = NormalCache::new_(3, 1024);
  EXPECT_EQ(plain->lock()->caches.size(), 3u);
  EXPECT_TRUE(plain->lock()->caches[2].is_single());
  EXPECT_EQ(plain->lock()->caches[0].single()->k.capacity, 512u);

  auto sliding = NormalCache::new_sliding(2, 1024, 100);
  EXPECT_TRUE(sliding->lock()->caches[1].is_rotating());
  EXPECT_EQ(sliding->lock()->caches[1].rotating()->k.capacity, 100u);
  EXPECT_TRUE(NormalCache::new_sliding(2, 1024, std::nullopt)->lock()->caches[0].is_single());

  const std::vector<NormalCacheType> types = {{NormalCacheType::Growable{64}},
                                              {NormalCacheType::Sliding{1000}},
                                              {NormalCacheType::Shared{0}}};
  auto mixed = NormalCache::from_types(types);
  auto g = mixed->lock();
  EXPECT_EQ(g->caches[0].single()->k.max_seq_len, 64u);
  EXPECT_EQ(g->caches[1].rotating()->k.capacity, 512u);
  EXPECT_EQ(g->caches[2].shared()->owner_layer, 0u);
  EXPECT_EQ(unwrap(g->get_past_kv_len()), 0u);
}

// ---- F32 stored as F16 ----

TEST(CpuKvF16, DecisionTable) {
  struct Case {
    bool capable;
    std::optional<std::string> env;
    bool expected;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, true}, {true, "0", true},   {true, "1", false},
      {true, "", false},          {true, "yes", false}, {false, std::nullopt, false},
      {false, "0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cpu_kv_f16_decision(c.capable, c.env), c.expected) << c.env.value_or("<unset>");
}

TEST(CpuKvF16, F32AppendsAreStoredAsTheSwitchSays) {
  const auto& f = tessra_core::cpu_features_cell();
  const bool capable = f.avx512f || (f.avx2 && f.fma && f.f16c);
  if (!std::getenv("CORRIN_CPU_KV_F32")) {
    EXPECT_EQ(cpu_kv_f16(), capable);
  }
  KvCache cache = KvCache::new_single(2, 4096);
  auto [k, v] = unwrap(cache.append(positions(3, 0), positions(3, 0)));
  const DType want = cpu_kv_f16() ? DType::F16 : DType::F32;
  EXPECT_EQ(k.dtype(), want);
  EXPECT_EQ(v.dtype(), want);
  EXPECT_EQ(seq_values(k), iota(0, 3));

  KvCache bf = KvCache::new_single(2, 4096);
  Tensor b16 = unwrap(positions(2, 0).to_dtype(DType::BF16));
  EXPECT_EQ(unwrap(bf.append(b16, b16)).first.dtype(), DType::BF16);
}

// Rows of several batch entries and heads, with values no f16 holds exactly,
// some below f16's normal range and some above its largest finite value.
Tensor awkward_rows(std::size_t n, std::size_t seed) {
  const std::size_t batch = 2, heads = 2, head = 24;
  tessra_core::Vec<float> v(batch * heads * n * head);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float x = static_cast<float>((i * 7919 + seed * 104729) % 20011) / 20011.0f - 0.5f;
    v[i] = i % 13 == 0 ? x * 1e-5f : i % 29 == 0 ? x * 3e5f : x * 3.7f;
  }
  return unwrap(Tensor::from_vec(std::move(v), tessra_core::Shape{batch, heads, n, head},
                                tessra_core::Device::cpu()));
}

std::vector<float> all_values(const Tensor& t) {
  const Tensor f = unwrap(unwrap(unwrap(t.to_dtype(DType::F32)).contiguous()).flatten_all());
  return unwrap(f.to_vec1<float>());
}

TEST(KvCacheGrowable, StoredRowsAreTheAppendedRowsConvertedToTheCacheType) {
  // A prompt, then decode steps across the 512 boundary, one of them from a
  // strided view: every stored row reads as the tensor conversion gives it.
  KvCache cache = KvCache::new_single(2, 4096);
  std::vector<Tensor> ks, vs;
  const auto step = [&](const Tensor& k, const Tensor& v) {
    auto [kk, vv] = unwrap(cache.append(k, v));
    ks.push_back(unwrap(k.to_dtype(kk.dtype())));
    vs.push_back(unwrap(v.to_dtype(vv.dtype())));
    EXPECT_EQ(all_values(kk), all_values(unwrap(Tensor::cat(ks, 2))));
    EXPECT_EQ(all_values(vv), all_values(unwrap(Tensor::cat(vs, 2))));
  };
  step(awkward_rows(509, 1), awkward_rows(509, 2));
  for (std::size_t p = 509; p < 515; ++p) step(awkward_rows(1, 2 * p), awkward_rows(1, 2 * p + 1));
  const Tensor wide = unwrap(awkward_rows(2, 3).transpose(0, 1));  // (2, 2, 2, 24) strided
  const Tensor strided = unwrap(wide.narrow(2, 1, 1));
  ASSERT_FALSE(strided.is_contiguous());
  step(strided, awkward_rows(1, 4));
  EXPECT_EQ(cache.current_seq_len(), 516u);
}

// The switch is decided once per process, so the variable is tried in a
// fresh process of this binary.
TEST(CpuKvF16DeathTest, VariableKeepsF32) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("CORRIN_CPU_KV_F32", "1", 1);
        KvCache cache = KvCache::new_single(2, 4096);
        auto r = cache.append(positions(2, 0), positions(2, 0));
        std::exit(r && r->first.dtype() == DType::F32 && !cpu_kv_f16() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corrin_core
