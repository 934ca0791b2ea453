#include <gtest/gtest.h>

#include <set>

#include "corrin_core/rng.h"
#include "sampler/weighted_index.h"

namespace corrin_core {
namespace {

TEST(Isaac64, SameSeedSameStreamAcrossBlocks) {
  Isaac64Rng a(0), b(0), c(1);
  std::set<uint64_t> distinct;
  bool differs = false;
  for (int i = 0; i < 600; ++i) {  // crosses two refills
    const uint64_t x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    differs |= x != c.next_u64();
    distinct.insert(x);
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(distinct.size(), 600u);
}

TEST(Isaac64, ThirtyTwoBitDrawsAreLowThenHighHalves) {
  Isaac64Rng wide(0), narrow(0);
  for (int i = 0; i < 5; ++i) {
    const uint64_t v = wide.next_u64();
    EXPECT_EQ(narrow.next_u32(), static_cast<uint32_t>(v));
    EXPECT_EQ(narrow.next_u32(), static_cast<uint32_t>(v >> 32));
  }
}

TEST(WeightedIndex, DrawRuleCountsCumulativeSumsAtOrBelowTheDraw) {
  auto w = sampler::WeightedIndex::create(std::vector<float>{1.0f, 0.0f, 3.0f});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->total(), 4.0f);
  EXPECT_EQ(w->sample(0), 0u);  // u = 0
  // u = 4 * (1 + 2^-1 - 1) = 2 -> sums 1, 1 are <= 2: token 2.
  EXPECT_EQ(w->sample(0x40000000u << 1 >> 1 << 1), 2u);
  EXPECT_EQ(w->sample(0xFFFFFFFFu), 2u);
  EXPECT_EQ(sampler::unit_f32(0x80000000u), 0.5f);
}

TEST(WeightedIndex, RefusesWhatCannotBeDrawn) {
  EXPECT_EQ(sampler::WeightedIndex::create({}).error(), sampler::WeightedError::NoItem);
  EXPECT_EQ(sampler::WeightedIndex::create(std::vector<float>{0.0f, 0.0f}).error(),
            sampler::WeightedError::AllWeightsZero);
  EXPECT_EQ(sampler::WeightedIndex::create(std::vector<float>{1.0f, -1.0f}).error(),
            sampler::WeightedError::InvalidWeight);
}

}  // namespace
}  // namespace corrin_core
