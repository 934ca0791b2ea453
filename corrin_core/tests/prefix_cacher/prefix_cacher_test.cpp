#include "prefix_cacher/prefix_cacher.h"

#include <gtest/gtest.h>

#include <vector>

#include "kv_cache/cache_fixtures.h"
#include "kv_cache/cache_manager.h"

namespace corrin_core {
namespace {

using testing::iota;
using testing::positions;
using testing::seq_values;
using testing::SeqFactory;
using testing::unwrap;

std::vector<uint32_t> toks(std::initializer_list<uint32_t> t) { return t; }
std::vector<uint32_t> range(uint32_t from, std::size_t n) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<uint32_t>(i);
  return v;
}
std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The keys and values a toy model computes for a token: its id, in every layer.
Tensor kv_of(std::span<const uint32_t> t) {
  std::vector<Tensor> cols;
  for (uint32_t id : t) cols.push_back(positions(1, static_cast<float>(id)));
  return unwrap(Tensor::cat(std::span<const Tensor>(cols), 2));
}

struct PrefixFixture {
  SeqFactory factory;
  std::vector<std::unique_ptr<Sequence>> owned;

  // A finished sequence with `tokens` whose layers hold the first `cached`
  // tokens' keys (all tokens when absent).
  Sequence& finished(std::vector<uint32_t> tokens, std::optional<std::size_t> cached = {},
                     std::size_t layers = 2) {
    auto s = factory.make(owned.size() + 1, tokens, layers);
    const std::size_t n = cached.value_or(tokens.size());
    for (std::size_t i = 0; i < layers; ++i) {
      KvCache c = KvCache::new_single(2, 4096);
      if (n) {
        const Tensor kv = kv_of(std::span(tokens).first(n));
        unwrap(c.append(kv, kv));
      }
      s->normal_cache[i] = std::make_shared<KvCache>(std::move(c));
    }
    owned.push_back(std::move(s));
    return *owned.back();
  }
};

std::optional<MatchingCache> search(const PrefixCacheManagerV2& m, const std::vector<uint32_t>& prompt,
                                    std::optional<std::vector<uint64_t>> images = {}) {
  return unwrap(m.search_for_matching_cache(prompt, images, std::nullopt, std::nullopt));
}

TEST(PrefixCache, SecondRequestRunsOnlyTheNewTokens) {
  PrefixFixture f;
  PrefixCacheManagerV2 m(16, false, false);
  const auto shared = range(100, 300);
  Sequence& first = f.finished(concat(shared, range(900, 20)));
  m.add_sequence(first, std::nullopt);

  const auto prompt = concat(shared, range(500, 7));
  auto hit = search(m, prompt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->offset, 300u);
  EXPECT_EQ(hit->toks, range(500, 7));
  ASSERT_EQ(hit->normal.size(), 2u);
  const Tensor reused = *unwrap(hit->normal[0]->k());
  EXPECT_EQ(seq_values(reused), iota(100, 300));
  // The hit reads the stored buffer itself: no key or value was recomputed or copied.
  EXPECT_EQ(hit->normal[0]->single()->k.buffer->id(), first.normal_cache[0]->single()->k.buffer->id());

  // The new sequence starts from the hit and its prompt step runs the 7 new
  // tokens only; its keys then equal a full run over the whole prompt.
  auto second = Sequence::prefill_v2_normal(f.factory.make(50, prompt), hit->normal, hit->toks, hit->offset);
  EXPECT_EQ(second->len(), 7u);
  EitherCache model = EitherCache::normal_cache(NormalCache::new_(2, 4096));
  NormalCacheManager manager;
  std::vector<Sequence*> step{second.get()};
  const CacheManagerTarget t{&model, 2, false, false, nullptr};
  manager.clone_in_cache(t, step);
  {
    auto g = model.normal();
    for (auto& c : g->caches) {
      const Tensor kv = kv_of(*second->prefill_prompt_toks);
      auto [k, v] = unwrap(c.append(kv, kv));
      EXPECT_EQ(unwrap(k.dim(2)), prompt.size());
    }
  }
  manager.clone_out_cache(t, step);
  std::vector<float> want;
  for (uint32_t id : prompt) want.push_back(static_cast<float>(id));
  EXPECT_EQ(seq_values(*unwrap(second->normal_cache[1]->k())), want);
  // The stored entry was not written by the second request's step.
  EXPECT_EQ(seq_values(*unwrap(first.normal_cache[0]->k())),
            [&] {
              std::vector<float> v;
              for (uint32_t id : first.tokens) v.push_back(static_cast<float>(id));
              return v;
            }());
}

TEST(PrefixCache, OffsetsFromSharedPrefixAndCachedLengths) {
  struct Case {
    std::string name;
    std::vector<uint32_t> stored;
    std::optional<std::size_t> cached;
    std::vector<uint32_t> prompt;
    std::optional<std::size_t> offset;  // none: no hit
  };
  const auto p12 = range(1, 12);
  const std::vector<Case> cases = {
      {"15-token prompt sharing 10 with a 12-token entry holding 11", p12, 11,
       concat(range(1, 10), range(50, 5)), 10},
      {"the entry's shorter caches limit the offset", p12, 6, concat(range(1, 10), range(50, 5)), 6},
      {"a prompt equal to a fully cached key gets nothing", p12, {}, p12, std::nullopt},
      {"a prompt that is a prefix of a fully cached key gets nothing", p12, {}, range(1, 8), std::nullopt},
      {"one position fewer cached: all but the last prompt token", p12, 11, p12, 11},
      {"the first token differs", p12, {}, concat(toks({99}), range(2, 11)), std::nullopt},
      {"an entry without cached positions is not used", p12, 0, range(1, 14), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefixFixture f;
    PrefixCacheManagerV2 m(16, false, false);
    m.add_sequence(f.finished(c.stored, c.cached), std::nullopt);
    auto hit = search(m, c.prompt);
    ASSERT_EQ(hit.has_value(), c.offset.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->offset, *c.offset);
    EXPECT_EQ(hit->toks, std::vector<uint32_t>(c.prompt.begin() + static_cast<std::ptrdiff_t>(*c.offset), c.prompt.end()));
    for (const auto& l : hit->normal) EXPECT_EQ(l->current_seq_len(), *c.offset);
  }
}

TEST(PrefixCache, LongestWinsAndTheOlderBreaksTies) {
  PrefixFixture f;
  PrefixCacheManagerV2 m(16, false, false);
  Sequence& a = f.finished(concat(range(1, 5), toks({70, 71})));
  Sequence& b = f.finished(concat(range(1, 5), toks({80, 81})));
  Sequence& c = f.finished(concat(range(1, 8), toks({90})));
  m.add_sequence(a, std::nullopt);
  m.add_sequence(b, std::nullopt);
  auto hit = search(m, concat(range(1, 5), toks({60})));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->offset, 5u);
  EXPECT_EQ(hit->normal[0]->single()->k.buffer->id(), a.normal_cache[0]->single()->k.buffer->id());
  m.add_sequence(c, std::nullopt);
  hit = search(m, concat(range(1, 8), toks({60})));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->offset, 8u);
}

TEST(PrefixCache, MediaHashesMustAgree) {
  struct Case {
    std::optional<std::vector<uint64_t>> entry, request;
    bool hit;
    std::size_t keep;
  };
  const std::vector<Case> cases = {
      {std::vector<uint64_t>{1, 2}, std::vector<uint64_t>{1, 2, 3}, true, 1},
      {std::vector<uint64_t>{1, 9}, std::vector<uint64_t>{1, 2, 3}, false, 0},
      {std::vector<uint64_t>{1, 2}, std::nullopt, true, 0},
      {std::nullopt, std::vector<uint64_t>{1, 2, 3}, true, 3},
  };
  for (const Case& c : cases) {
    PrefixFixture f;
    PrefixCacheManagerV2 m(16, false, false);
    Sequence& s = f.finished(range(1, 10));
    if (c.entry) s.multimodal.images = SequenceImages{{}, *c.entry};
    m.add_sequence(s, std::nullopt);
    auto hit = search(m, range(1, 12), c.request);
    ASSERT_EQ(hit.has_value(), c.hit);
    if (hit) {
      EXPECT_EQ(hit->images_to_keep, c.keep);
    }
  }
}

TEST(PrefixCache, DisabledOrPagedManagersStoreAndFindNothing) {
  for (auto [off, paged] : {std::pair{true, false}, std::pair{false, true}}) {
    PrefixFixture f;
    PrefixCacheManagerV2 m(16, off, paged);
    m.add_sequence(f.finished(range(1, 10)), std::nullopt);
    EXPECT_EQ(m.len(), 0u);
    EXPECT_FALSE(search(m, range(1, 12)));
  }
  PrefixCacheManagerV2 m(16, false, false);
  EXPECT_FALSE(search(m, {}));
}

TEST(PrefixCache, StoringTheSameTokensAgainReplacesInPlace) {
  PrefixFixture f;
  PrefixCacheManagerV2 m(16, false, false);
  Sequence& a = f.finished(range(1, 6));
  m.add_sequence(a, std::nullopt);
  m.add_sequence(f.finished(range(40, 6)), std::nullopt);
  Sequence& again = f.finished(range(1, 6));
  m.add_sequence(again, std::nullopt);
  EXPECT_EQ(m.len(), 2u);
  auto hit = search(m, range(1, 9));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->normal[0]->single()->k.buffer->id(), again.normal_cache[0]->single()->k.buffer->id());
}

TEST(PrefixCache, EvictionDropsEmptyEntriesAndBoundsMainMemory) {
  PrefixFixture f;
  PrefixCacheManagerV2 m(2, false, false);
  m.add_sequence(f.finished(range(1, 5)), std::nullopt);
  m.add_sequence(f.finished(range(10, 5)), std::nullopt);
  EXPECT_EQ(m.evict_caches(), 0u);  // within the limit
  EXPECT_EQ(m.len(), 2u);

  // An entry stored without layer caches disappears at the next eviction.
  Sequence& bare = f.finished(range(20, 5), 0, 0);
  m.add_sequence(bare, std::nullopt);
  EXPECT_EQ(m.evict_caches(), 0u);
  EXPECT_EQ(m.len(), 2u);

  // Beyond the limit the oldest entries in main memory lose their caches.
  m.add_sequence(f.finished(range(30, 5)), std::nullopt);
  m.add_sequence(f.finished(range(40, 5)), std::nullopt);
  EXPECT_EQ(m.evict_caches(), 2u);
  EXPECT_EQ(m.len(), 2u);
  EXPECT_FALSE(search(m, range(1, 8)));
  EXPECT_TRUE(search(m, range(40, 8)));
}

std::vector<RecurrentStateSnapshot> snap(float v) {
  return {RecurrentStateSnapshot{positions(1, v), positions(1, v)}};
}

TEST(PrefixCache, PagedRecurrentPrefixesAreKeptLeastRecentlyUsedFirst) {
  struct Limit {
    std::size_t n_on_device, kept;
  };
  for (const Limit l : {Limit{0, 8}, Limit{16, 128}}) {
    PrefixCacheManagerV2 m(l.n_on_device, false, true);
    for (uint64_t i = 0; i < l.kept + 5; ++i) m.add_paged_recurrent_prefix({i, i + 1}, snap(1));
    EXPECT_EQ(m.paged_len(), l.kept);
    EXPECT_FALSE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{0, 1}));
  }

  PrefixCacheManagerV2 m(0, false, true);
  for (uint64_t i = 0; i < 8; ++i) m.add_paged_recurrent_prefix({i}, snap(static_cast<float>(i)));
  ASSERT_TRUE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{0}));  // now most recent
  m.add_paged_recurrent_prefix({1}, snap(11));                           // stored again: to the end
  m.add_paged_recurrent_prefix({100}, snap(100));
  m.add_paged_recurrent_prefix({101}, snap(101));
  EXPECT_TRUE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{0}));
  EXPECT_FALSE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{2}));
  EXPECT_FALSE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{3}));
  auto one = m.get_paged_recurrent_prefix(std::vector<BlockHash>{1});
  ASSERT_TRUE(one);
  EXPECT_EQ(seq_values((*one)[0].conv_state), (std::vector<float>{11}));
  EXPECT_FALSE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{1, 2}));
  EXPECT_FALSE(m.get_paged_recurrent_prefix(std::vector<BlockHash>{}));

  PrefixCacheManagerV2 sequence_level(4, false, false);
  sequence_level.add_paged_recurrent_prefix({1}, snap(1));
  EXPECT_EQ(sequence_level.paged_len(), 0u);
}

}  // namespace
}  // namespace corrin_core
