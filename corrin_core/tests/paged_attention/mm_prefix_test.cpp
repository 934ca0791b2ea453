#include "paged_attention/mm_prefix.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corrin_core {
namespace {

using corrin_test::unwrap;

MultimodalSpan span(std::size_t start, std::size_t len, uint8_t policy) {
  MultimodalSpan s;
  s.extra_hash_keys = {1};
  s.token_start = start;
  s.token_len = len;
  s.policy = policy;
  return s;
}

std::vector<int32_t> flat(const tessra_core::Tensor& t) {
  return unwrap(unwrap(t.flatten_all()).to_vec1<int32_t>());
}

TEST(NoncausalMmRanges, KeepsBidirectionalSpansWithinTheMaximum) {
  const std::vector<MultimodalSpan> spans{span(0, 64, 1), span(100, 256, 1), span(400, 10, 0),
                                          span(500, 100, 1)};
  EXPECT_EQ(noncausal_mm_ranges(spans, 100),
            (std::vector<TokenRange>{{0, 64}, {500, 600}}));
  EXPECT_EQ(noncausal_mm_ranges(spans, std::nullopt),
            (std::vector<TokenRange>{{0, 64}, {100, 356}, {500, 600}}));
  EXPECT_TRUE(noncausal_mm_ranges({}, std::nullopt).empty());
}

struct RangesCase {
  const char* name;
  std::size_t window_start;
  std::vector<std::size_t> shape;
  std::vector<int32_t> values;
};

TEST(MakeRangesTensor, ClipsToTheWindowAndPadsRows) {
  const NoncausalRangeMap ranges{{7, {{10, 20}, {30, 50}}}};
  const std::vector<std::size_t> ids{7, 8};
  const RangesCase cases[] = {
      {"window 0", 0, {2, 2, 2}, {10, 20, 30, 50, 0, 0, 0, 0}},
      {"window 25", 25, {2, 1, 2}, {5, 25, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::size_t> starts{c.window_start, 0}, keys{60, 60}, queries{60, 60};
    auto t = unwrap(make_ranges_tensor(ids, ranges, starts, keys, queries));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->dims(), c.shape);
    EXPECT_EQ(t->dtype(), tessra_core::DType::I32);
    EXPECT_EQ(flat(*t), c.values);
  }
}

TEST(MakeRangesTensor, DropsRangesEndingBeforeTheFirstQuery) {
  // 60 keys of which the last 10 are queries: the first query sits at 50.
  const NoncausalRangeMap ranges{{1, {{10, 20}, {40, 50}, {45, 55}}}};
  const std::vector<std::size_t> ids{1}, starts{0}, keys{60}, queries{10};
  auto t = unwrap(make_ranges_tensor(ids, ranges, starts, keys, queries));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(flat(*t), (std::vector<int32_t>{45, 55}));
  // A query count above the key count counts every key as a query.
  const std::vector<std::size_t> many{100};
  auto all = unwrap(make_ranges_tensor(ids, ranges, starts, keys, many));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(flat(*all), (std::vector<int32_t>{10, 20, 40, 50, 45, 55}));
}

TEST(MakeRangesTensor, NothingKeptGivesNoTensor) {
  const NoncausalRangeMap ranges{{1, {{0, 5}}}};
  const std::vector<std::size_t> ids{1, 2}, starts{10, 0}, keys{10, 10}, queries{10, 10};
  EXPECT_FALSE(unwrap(make_ranges_tensor(ids, ranges, starts, keys, queries)).has_value());
  EXPECT_FALSE(unwrap(make_ranges_tensor({}, ranges, {}, {}, {})).has_value());
}

TEST(MakeRangesTensor, Failures) {
  const NoncausalRangeMap ranges{{1, {{0, 5}}}};
  const std::vector<std::size_t> ids{1}, one{0}, two{0, 0};
  EXPECT_EQ(corrin_test::error_text(make_ranges_tensor(ids, ranges, two, one, one)),
            "mm prefix range metadata length mismatch");
  EXPECT_EQ(corrin_test::error_text(make_ranges_tensor(ids, ranges, one, one, two)),
            "mm prefix range metadata length mismatch");
  const std::size_t big = std::size_t{1} << 32;
  const NoncausalRangeMap far{{1, {{big, big + 5}}}};
  const std::vector<std::size_t> start{big - 10}, keys{100}, queries{100};
  // Relative positions fit; absolute ones are never stored.
  auto ok = unwrap(make_ranges_tensor(ids, far, start, keys, queries));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(flat(*ok), (std::vector<int32_t>{10, 15}));
  const NoncausalRangeMap huge{{1, {{big, big + 5}}}};
  const std::vector<std::size_t> zero{0}, huge_keys{big + 10};
  EXPECT_EQ(corrin_test::error_text(make_ranges_tensor(ids, huge, zero, huge_keys, huge_keys)),
            "number too large to fit in target type");
}

}  // namespace
}  // namespace corrin_core
