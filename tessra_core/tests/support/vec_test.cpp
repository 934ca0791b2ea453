#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tessra_core/vec.h"

namespace tessra_core {
namespace {

TEST(Vec, LargeArraysAreAlignedAndKeepTheirValuesThroughReuse) {
  // Sizes around and above the mapped-array threshold, freed and allocated
  // again in an order that makes the freed mappings come back.
  const std::size_t big = detail::kLargeArrayBytes / sizeof(uint32_t);
  for (int round = 0; round < 3; ++round) {
    std::vector<Vec<uint32_t>> arrays;
    for (std::size_t n : {big - 1, big, big + 1, 3 * big + 17, std::size_t{100}}) {
      Vec<uint32_t> v(n);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u);
      std::iota(v.begin(), v.end(), static_cast<uint32_t>(n + round));
      arrays.push_back(std::move(v));
    }
    for (const Vec<uint32_t>& v : arrays) {
      const uint32_t first = v.front();
      EXPECT_EQ(v.back(), first + static_cast<uint32_t>(v.size() - 1));
    }
  }
}

TEST(Vec, ManyLargeArraysAliveAtOnceStayDistinct) {
  // More arrays than the freed-mapping cache holds, all alive together.
  const std::size_t n = detail::kLargeArrayBytes / sizeof(uint64_t) + 1;
  std::vector<Vec<uint64_t>> arrays;
  for (uint64_t k = 0; k < 20; ++k) arrays.emplace_back(n, k);
  for (uint64_t k = 0; k < 20; ++k) {
    EXPECT_EQ(arrays[k].front(), k);
    EXPECT_EQ(arrays[k].back(), k);
  }
  arrays.clear();
  Vec<uint64_t> again(n, 7);
  EXPECT_EQ(again[n / 2], 7u);
}

}  // namespace
}  // namespace tessra_core
