#include "attention/mask.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

using corrin_core::attention::cpu::classify_mask_row;
using corrin_core::attention::cpu::mask_offset;
using corrin_core::attention::cpu::MaskClassCache;
using corrin_core::attention::cpu::MaskRowClass;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct OffsetCase {
  std::vector<std::size_t> shape;
  std::size_t B, H, b, h, row, col;
  std::optional<std::size_t> want;
};

TEST(MaskOffset, BroadcastRules) {
  const OffsetCase cases[] = {
      // (Lq, Lkv) serves every batch entry and head.
      {{4, 6}, 2, 3, 1, 2, 3, 5, 3 * 6 + 5},
      {{4, 6}, 2, 3, 0, 0, 3, 5, 3 * 6 + 5},
      // Fewer columns than keys: the last column repeats.
      {{4, 6}, 2, 3, 0, 0, 1, 9, 1 * 6 + 5},
      // (B, Lq, Lkv) per batch; (H, Lq, Lkv) per head; (B*H, ...) per pair.
      {{2, 4, 6}, 2, 3, 1, 2, 0, 0, 1 * 24},
      {{3, 4, 6}, 2, 3, 1, 2, 0, 0, 2 * 24},
      {{6, 4, 6}, 2, 3, 1, 2, 0, 0, 5 * 24},
      // B = H: the batch reading wins.
      {{2, 4, 6}, 2, 2, 0, 1, 0, 0, 0},
      // (1, 1, Lq, Lkv) broadcasts; (B, H, Lq, Lkv) per pair.
      {{1, 1, 4, 6}, 2, 3, 1, 2, 2, 1, 2 * 6 + 1},
      {{2, 3, 4, 6}, 2, 3, 1, 2, 2, 1, ((1 * 3 + 2) * 4 + 2) * 6 + 1},
      {{2, 1, 4, 6}, 2, 3, 1, 2, 0, 0, 1 * 24},
      // Rank 1 and 0; a zero extent gives nothing.
      {{6}, 2, 3, 1, 1, 3, 4, 4},
      {{}, 2, 3, 1, 1, 3, 4, 0},
      {{0, 6}, 2, 3, 0, 0, 0, 0, std::nullopt},
      {{1, 1, 4, 0}, 2, 3, 0, 0, 0, 0, std::nullopt},
      // Rank 5: the planes are (b, h) pairs, clamped.
      {{1, 2, 3, 4, 6}, 2, 3, 1, 1, 0, 0, 4 * 24},
      {{1, 2, 2, 4, 6}, 2, 3, 1, 2, 0, 0, 3 * 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(mask_offset(c.shape, c.B, c.H, c.b, c.h, c.row, c.col), c.want);
  }
}

struct ClassCase {
  std::vector<float> row;
  std::vector<uint64_t> diags;
  MaskRowClass want;
};

TEST(ClassifyMaskRow, SpansAndGeneralRows) {
  const ClassCase cases[] = {
      {{-kInf, -kInf, 0, 0, -kInf}, {3, 4, 0}, MaskRowClass::span(2, 4)},
      {{0, 0, 0}, {0, 1, 2}, MaskRowClass::span(0, 3)},
      {{-kInf, 0, -10000}, {1, 2}, MaskRowClass::general()},
      {{-kInf, 0, -kInf, 0}, {1, 3}, MaskRowClass::general()},
      {{0, std::numeric_limits<float>::quiet_NaN(), 0}, {0, 2}, MaskRowClass::general()},
      {{-kInf, -0.0f, 0.0f}, {2}, MaskRowClass::span(1, 3)},
      {{-kInf, -kInf, -kInf}, {1}, MaskRowClass::span(3, 3)},
      {{0, 0, 0}, {3}, MaskRowClass::general()},  // diag = n
  };
  for (const auto& c : cases)
    for (uint64_t d : c.diags) {
      SCOPED_TRACE(::testing::PrintToString(c.row) + " diag " + std::to_string(d));
      EXPECT_EQ(classify_mask_row(c.row, d), c.want);
    }
}

TEST(MaskClassCache, EveryCallerSeesTheFirstClassification) {
  MaskClassCache cache(4);
  const std::vector<float> causal = {0, 0, -kInf};
  const std::vector<float> other = {0, 0, 0};
  EXPECT_EQ(cache.classify(1, causal, 1), MaskRowClass::span(0, 2));
  // A later call with another row keeps the stored class.
  EXPECT_EQ(cache.classify(1, other, 1), MaskRowClass::span(0, 2));
  std::vector<std::thread> threads;
  std::vector<MaskRowClass> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = cache.classify(2, i % 2 ? causal : other, 1); });
  for (auto& t : threads) t.join();
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
