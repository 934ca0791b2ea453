#include "paged_attention/encoder_cache.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corrin_core {
namespace {

using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Shape;
using tessra_core::Tensor;

Tensor row(float v) {
  tessra_core::Vec<float> data{v, v};
  return unwrap(Tensor::from_vec(std::move(data), Shape{2}, Device::cpu()));
}

// Pixel batch of n items; item i holds (i, i).
Tensor batch(std::size_t n) {
  tessra_core::Vec<float> data;
  for (std::size_t i = 0; i < n; ++i) data.insert(data.end(), {float(i), float(i)});
  return unwrap(Tensor::from_vec(std::move(data), Shape{n, 2}, Device::cpu()));
}

std::vector<std::vector<float>> rows(const Tensor& t) { return unwrap(t.to_vec2<float>()); }

// An encoder with two outputs: the items as they are, and the items doubled.
struct CountingEncoder {
  int calls = 0;
  std::vector<std::size_t> items_seen;
  std::optional<Tensor> last_input;
  EncoderFn fn() {
    return [this](const Tensor& pixels) -> Result<std::vector<Tensor>> {
      ++calls;
      items_seen.push_back(pixels.dims()[0]);
      last_input = pixels;
      auto doubled = pixels.affine(2.0, 0.0);
      if (!doubled) return tl::unexpected(doubled.error());
      return std::vector<Tensor>{pixels, *doubled};
    };
  }
};

uint64_t hits(LockedEncoderCache& c) { return c.encoder_cache_counters().first->load(); }
uint64_t misses(LockedEncoderCache& c) { return c.encoder_cache_counters().second->load(); }

TEST(EncoderCache, EmptyHashListRunsTheEncoderOnTheBatch) {
  LockedEncoderCache cache(32);
  CountingEncoder enc;
  const auto out = unwrap(cached_encode_images(CacheModality::Image, {}, batch(3), cache, enc.fn()));
  EXPECT_EQ(enc.items_seen, std::vector<std::size_t>{3});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dims(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(cache.manager.len(), 0u);
  EXPECT_EQ(hits(cache) + misses(cache), 0u);
}

TEST(EncoderCache, EncodesOnlyTheMissingItemsInBatchOrder) {
  LockedEncoderCache cache(32);
  cache.manager.insert(CacheModality::Image, 0xA, {row(100), row(200)});
  cache.manager.insert(CacheModality::Image, 0xC, {row(300), row(600)});
  CountingEncoder enc;
  const std::vector<uint64_t> hashes{0xA, 0xB, 0xC};
  const auto out = unwrap(cached_encode_images(CacheModality::Image, hashes, batch(3), cache, enc.fn()));
  EXPECT_EQ(enc.items_seen, std::vector<std::size_t>{1});
  EXPECT_EQ(rows(*enc.last_input), (std::vector<std::vector<float>>{{1, 1}}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(rows(out[0]), (std::vector<std::vector<float>>{{100, 100}, {1, 1}, {300, 300}}));
  EXPECT_EQ(rows(out[1]), (std::vector<std::vector<float>>{{200, 200}, {2, 2}, {600, 600}}));
  EXPECT_EQ(hits(cache), 2u);
  EXPECT_EQ(misses(cache), 1u);
  EXPECT_EQ(cache.manager.len(), 3u);
}

TEST(EncoderCache, FullyCachedBatchNeverCallsTheEncoder) {
  LockedEncoderCache cache(32);
  CountingEncoder enc;
  const std::vector<uint64_t> hashes{1, 2};
  const auto first = unwrap(cached_encode_images(CacheModality::Image, hashes, batch(2), cache, enc.fn()));
  EXPECT_EQ(enc.calls, 1);
  EXPECT_EQ(enc.items_seen, std::vector<std::size_t>{2});
  EXPECT_EQ(cache.manager.len(), 2u);
  const auto again = unwrap(cached_encode_images(CacheModality::Image, hashes, batch(2), cache, enc.fn()));
  EXPECT_EQ(enc.calls, 1);
  EXPECT_EQ(rows(again[1]), rows(first[1]));
  EXPECT_EQ(hits(cache), 2u);
  EXPECT_EQ(misses(cache), 2u);
}

TEST(EncoderCache, SameItemTwiceInOneBatchIsEncodedTwiceAndStoredOnce) {
  LockedEncoderCache cache(32);
  CountingEncoder enc;
  const std::vector<uint64_t> hashes{7, 7};
  const auto out = unwrap(cached_encode_images(CacheModality::Image, hashes, batch(2), cache, enc.fn()));
  EXPECT_EQ(enc.items_seen, std::vector<std::size_t>{2});
  EXPECT_EQ(out[0].dims()[0], 2u);
  EXPECT_EQ(cache.manager.len(), 1u);
}

TEST(EncoderCache, EncoderFailureIsReturnedAndLookupsStayCounted) {
  LockedEncoderCache cache(32);
  const std::vector<uint64_t> hashes{1};
  EncoderFn failing = [](const Tensor&) -> Result<std::vector<Tensor>> {
    return tl::unexpected(Error::msg("tower broke"));
  };
  EXPECT_EQ(corrin_test::error_text(cached_encode_images(CacheModality::Image, hashes, batch(1), cache, failing)),
            "tower broke");
  EXPECT_EQ(misses(cache), 1u);
  EXPECT_EQ(cache.manager.len(), 0u);
  // An encoder that returns fewer items than asked: the slicing error is returned.
  EncoderFn short_output = [](const Tensor&) -> Result<std::vector<Tensor>> {
    return std::vector<Tensor>{batch(1)};
  };
  const std::vector<uint64_t> two{5, 6};
  EXPECT_FALSE(cached_encode_images(CacheModality::Image, two, batch(2), cache, short_output).has_value());
  EXPECT_EQ(cache.manager.len(), 1u);  // the first item stays cached
}

TEST(EncoderCacheManager, EvictsTheLeastRecentlyUsed) {
  for (bool refresh : {false, true}) {
    EncoderCacheManager m(32);
    for (uint64_t h = 0; h < 32; ++h) m.insert(CacheModality::Image, h, {row(float(h))});
    if (refresh) {
      EXPECT_TRUE(m.get(CacheModality::Image, 0).has_value());
    }
    m.insert(CacheModality::Image, 99, {row(99)});
    EXPECT_EQ(m.len(), 32u);
    EXPECT_EQ(m.get(CacheModality::Image, 0).has_value(), refresh);
    EXPECT_EQ(m.get(CacheModality::Image, 1).has_value(), !refresh);
  }
}

TEST(EncoderCacheManager, ReinsertingMovesTheKeyWithoutEvicting) {
  EncoderCacheManager m(2);
  m.insert(CacheModality::Image, 1, {row(1)});
  m.insert(CacheModality::Image, 2, {row(2)});
  m.insert(CacheModality::Image, 1, {row(10)});
  EXPECT_EQ(m.len(), 2u);
  m.insert(CacheModality::Image, 3, {row(3)});  // drops 2, now the oldest
  EXPECT_FALSE(m.get(CacheModality::Image, 2).has_value());
  auto one = m.get(CacheModality::Image, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(unwrap((*one)[0].to_vec1<float>()), (std::vector<float>{10, 10}));
}

TEST(EncoderCacheManager, ModalitiesKeepSeparateEntries) {
  EncoderCacheManager m(4);
  m.insert(CacheModality::Image, 5, {row(1)});
  m.insert(CacheModality::Audio, 5, {row(2)});
  EXPECT_EQ(m.len(), 2u);
  EXPECT_FALSE(m.get(CacheModality::Video, 5).has_value());
  EXPECT_EQ(unwrap((*m.get(CacheModality::Audio, 5))[0].to_vec1<float>()), (std::vector<float>{2, 2}));
  const auto [h, miss] = m.counters();
  EXPECT_EQ(h->load(), 1u);
  EXPECT_EQ(miss->load(), 1u);
}

TEST(EncoderCacheManager, ZeroRoomKeepsOneEntry) {
  EncoderCacheManager m(0);
  m.insert(CacheModality::Image, 1, {row(1)});
  m.insert(CacheModality::Image, 2, {row(2)});
  EXPECT_EQ(m.len(), 1u);
  EXPECT_TRUE(m.get(CacheModality::Image, 2).has_value());
}

TEST(Assemble, BreachedInvariantStopsTheProcess) {
  std::vector<std::optional<std::vector<Tensor>>> slots(2);
  slots[0] = std::vector<Tensor>{row(1)};
  EXPECT_THROW((void)assemble(slots, 2), tessra_core::Panic);
  slots[1] = std::vector<Tensor>{};
  EXPECT_THROW((void)assemble(slots, 2), tessra_core::Panic);
  slots[1] = std::vector<Tensor>{row(2)};
  EXPECT_EQ(rows(unwrap(assemble(slots, 2))[0]), (std::vector<std::vector<float>>{{1, 1}, {2, 2}}));
}

}  // namespace
}  // namespace corrin_core
