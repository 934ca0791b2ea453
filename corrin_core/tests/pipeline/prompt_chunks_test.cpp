#include "pipeline/prompt_chunks.h"

#include <gtest/gtest.h>

#include <vector>

namespace corrin_core::pipeline {
namespace {

MultimodalSpan span(std::size_t start, std::size_t len, bool bidirectional) {
  MultimodalSpan s;
  s.token_start = start;
  s.token_len = len;
  s.policy = bidirectional ? 1 : 0;
  return s;
}

struct PlanCase {
  const char* name;
  std::size_t total, start, chunk;
  std::vector<MultimodalSpan> spans;
  std::vector<PromptChunkPlan> plan;
};

class PromptChunkPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PromptChunkPlanTable, Plans) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(build_prompt_chunk_plan(c.total, c.start, c.chunk, c.spans), c.plan);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptChunkPlanTable,
    ::testing::Values(
        PlanCase{"WorkedExample", 20, 0, 8, {span(5, 7, true)},
                 {{0, 5, false}, {5, 12, true}, {12, 20, false}}},
        PlanCase{"WorkedExampleSmallChunks", 20, 0, 4, {span(5, 7, true)},
                 {{0, 4, false}, {4, 5, false}, {5, 12, true}, {12, 16, false}, {16, 20, false}}},
        PlanCase{"NoSpans", 10, 0, 4, {}, {{0, 4, false}, {4, 8, false}, {8, 10, false}}},
        PlanCase{"StartInsideASpan", 20, 7, 8, {span(5, 7, true)},
                 {{7, 12, true}, {12, 20, false}}},
        PlanCase{"LongSpanIsOneChunk", 30, 0, 4, {span(2, 20, false)},
                 {{0, 2, false}, {2, 22, false}, {22, 26, false}, {26, 30, false}}},
        PlanCase{"SpanPastTotalEndsAtTotal", 10, 0, 16, {span(6, 10, true)},
                 {{0, 6, false}, {6, 10, true}}},
        PlanCase{"OverlappingSpansEndAtTheEarlierEnd", 20, 0, 100,
                 {span(4, 10, false), span(2, 5, true)},
                 {{0, 2, false}, {2, 4, true}, {4, 7, true}, {7, 14, false}, {14, 20, false}}},
        PlanCase{"SpansOutsideTheRangeDoNotMatter", 12, 6, 3,
                 {span(0, 4, true), span(12, 4, true), span(20, 1, false)},
                 {{6, 9, false}, {9, 12, false}}},
        PlanCase{"StartAtOrPastTotalIsEmpty", 10, 10, 4, {span(2, 3, true)}, {}},
        PlanCase{"StartPastTotalIsEmpty", 10, 12, 4, {}, {}},
        PlanCase{"ZeroChunkSizeActsAsOne", 3, 0, 0, {},
                 {{0, 1, false}, {1, 2, false}, {2, 3, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// No chunk boundary may fall strictly inside a span, whatever the chunk size.
TEST(PromptChunkPlan, NeverSplitsAMediaSpan) {
  const std::vector<MultimodalSpan> spans{span(3, 9, true), span(15, 2, false), span(30, 17, true),
                                          span(31, 4, false)};
  for (std::size_t chunk = 1; chunk <= 12; ++chunk) {
    for (std::size_t start : {0u, 4u, 16u, 32u}) {
      auto plan = build_prompt_chunk_plan(50, start, chunk, spans);
      std::size_t cur = start;
      for (const auto& p : plan) {
        ASSERT_EQ(p.start, cur);
        ASSERT_LT(p.start, p.end);
        cur = p.end;
        for (const auto& s : spans) {
          const std::size_t s_end = s.token_start + s.token_len;
          // A boundary inside a span is allowed only where another span
          // starts or ends (overlapping spans) or where the plan started.
          if (p.end > s.token_start && p.end < s_end && p.end < 50) {
            bool other_edge = false;
            for (const auto& o : spans)
              other_edge = other_edge || o.token_start == p.end || o.token_start + o.token_len == p.end;
            EXPECT_TRUE(other_edge) << "chunk " << chunk << " start " << start << " split at " << p.end;
          }
        }
      }
      EXPECT_EQ(cur, 50u);
    }
  }
}

}  // namespace
}  // namespace corrin_core::pipeline
