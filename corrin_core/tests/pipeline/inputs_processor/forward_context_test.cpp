#include "pipeline/inputs_processor/forward_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "kv_cache/either_cache.h"
#include "kv_cache/kv_cache.h"
#include "paged_attention/layers.h"
#include "test_util.h"

namespace corrin_core::pipeline {
namespace {

using corrin_core::testing::error_text;
using corrin_core::testing::unwrap;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
using tessra_core::Shape;

// (b, t, h) with element (i, j, k) = 100 i + 10 j + k.
Tensor hidden(std::size_t b, std::size_t t, std::size_t h) {
  tessra_core::Vec<float> v;
  for (std::size_t i = 0; i < b; ++i)
    for (std::size_t j = 0; j < t; ++j)
      for (std::size_t k = 0; k < h; ++k) v.push_back(float(100 * i + 10 * j + k));
  return unwrap(Tensor::from_vec(std::move(v), Shape{b, t, h}, Device::cpu()));
}

std::vector<float> flat(const Tensor& t) {
  return unwrap(unwrap(t.flatten_all()).to_vec1<float>());
}

TEST(LogitsSelection, WholeRowsSelectAllAndReturnTheSourceItself) {
  Tensor x = hidden(2, 4, 3);
  LogitsSelection sel = unwrap(LogitsSelection::from_context_lens(x, Spans{{0, 4}, {0, 4}}, Device::cpu()));
  EXPECT_TRUE(std::holds_alternative<LogitsSelection::All>(sel.value));
  EXPECT_EQ(unwrap(sel.select(x)).id(), x.id());
}

TEST(LogitsSelection, LastPositionOfEveryRowIsASpan) {
  Tensor x = hidden(2, 4, 3);
  LogitsSelection sel = unwrap(LogitsSelection::from_context_lens(x, Spans{{3, 1}, {3, 1}}, Device::cpu()));
  ASSERT_TRUE(std::holds_alternative<LogitsSelection::Span>(sel.value));
  Tensor out = unwrap(sel.select(x));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{2, 1, 3}));
  EXPECT_EQ(flat(out), (std::vector<float>{30, 31, 32, 130, 131, 132}));
}

TEST(LogitsSelection, EqualLengthsAtDifferentStartsUseIndices) {
  Tensor x = hidden(2, 8, 2);
  LogitsSelection sel = unwrap(LogitsSelection::from_context_lens(x, Spans{{2, 1}, {5, 1}}, Device::cpu()));
  const auto* idx = std::get_if<LogitsSelection::Indices>(&sel.value);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(unwrap(idx->indices.at(tessra_core::DeviceLocation::cpu()).to_vec1<uint32_t>()),
            (std::vector<uint32_t>{2, 13}));
  Tensor out = unwrap(sel.select(x));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{2, 1, 2}));
  EXPECT_EQ(flat(out), (std::vector<float>{20, 21, 150, 151}));
}

TEST(LogitsSelection, ZeroLengthSpansAtDifferentStartsGiveAnEmptySelection) {
  Tensor x = hidden(2, 4, 3);
  LogitsSelection sel = unwrap(LogitsSelection::from_context_lens(x, Spans{{1, 0}, {2, 0}}, Device::cpu()));
  ASSERT_TRUE(std::holds_alternative<LogitsSelection::Indices>(sel.value));
  EXPECT_EQ(unwrap(sel.select(x)).dims(), (std::vector<std::size_t>{2, 0, 3}));
}

struct BadSpansCase {
  const char* name;
  std::vector<std::size_t> dims;
  Spans spans;
  std::string message;
};

class LogitsSelectionErrors : public ::testing::TestWithParam<BadSpansCase> {};

TEST_P(LogitsSelectionErrors, Refuses) {
  const auto& c = GetParam();
  Tensor x = unwrap(Tensor::zeros(Shape{c.dims}, tessra_core::DType::F32, Device::cpu()));
  EXPECT_EQ(error_text(LogitsSelection::from_context_lens(x, c.spans, Device::cpu())), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogitsSelectionErrors,
    ::testing::Values(
        BadSpansCase{"Ragged", {2, 4, 1}, {{0, 1}, {0, 2}}, "ragged logits selection spans are not supported"},
        BadSpansCase{"BatchMismatch", {3, 4, 1}, {{0, 1}, {0, 1}},
                     "logits selection batch mismatch: 2 spans for batch 3"},
        BadSpansCase{"SpanPastTheEnd", {1, 8, 1}, {{6, 3}},
                     "logits selection span (6, 3) exceeds sequence length 8"},
        BadSpansCase{"RankOne", {4}, {{0, 1}}, "logits selection source must have rank >= 2"},
        BadSpansCase{"NoSpans", {0, 4, 1}, {}, "logits selection requires at least one span"},
        BadSpansCase{"Overflow", {1, 4, 1}, {{~std::size_t{0}, 2}}, "logits selection span overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogitsSelection, IndicesNeedAThreeDimensionalSourceAtSelectionTime) {
  Tensor x2 = unwrap(Tensor::zeros(Shape{2, 8}, tessra_core::DType::F32, Device::cpu()));
  LogitsSelection sel = unwrap(LogitsSelection::from_context_lens(x2, Spans{{2, 1}, {5, 1}}, Device::cpu()));
  auto r = sel.select(x2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tessra_core::ErrorKind::UnexpectedRank);
}

TEST(ExtractLogits, KeepsTheLastPositionOfAPromptBatch) {
  Tensor x = hidden(1, 3, 2);
  EXPECT_EQ(flat(unwrap(extract_logits(x, {{2, 1}}))), (std::vector<float>{20, 21}));
}

TEST(TextPositionsTensor, OffsetsThenRunningPositions) {
  std::vector<std::size_t> offsets{10, 20};
  Tensor t = unwrap(text_positions_tensor(offsets, 3, Device::cpu()));
  EXPECT_EQ(unwrap(t.to_vec1<uint32_t>()), (std::vector<uint32_t>{10, 11, 12, 20, 21, 22}));
  EXPECT_EQ(unwrap(text_positions_tensor(offsets, 0, Device::cpu())).elem_count(), 0u);
}

TEST(TextPositionsTensor, PositionsBeyond32BitsAreRefused) {
  std::vector<std::size_t> offsets{(std::size_t{1} << 32) - 2};
  EXPECT_EQ(error_text(text_positions_tensor(offsets, 3, Device::cpu())),
            "number too large to fit in target type");
}

struct ContextFixture : ::testing::Test {
  std::vector<std::size_t> offsets{4, 9};
  Spans context{{0, 1}, {0, 1}};
  std::vector<std::size_t> positions{5, 10};
  FlashParams flash = flash_params_empty(true);
  ModelForwardContext ctx{std::nullopt, offsets, context, positions, flash, std::nullopt};
};

TEST_F(ContextFixture, PositionsAreBuiltOncePerDeviceAndLength) {
  const Tensor* a = unwrap(ctx.text_positions(Device::cpu(), 1));
  const Tensor* b = unwrap(ctx.text_positions(Device::cpu(), 1));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->id(), b->id());
  EXPECT_EQ(unwrap(a->to_vec1<uint32_t>()), (std::vector<uint32_t>{4, 9}));
  const Tensor* c = unwrap(ctx.text_positions(Device::cpu(), 2));
  EXPECT_NE(c->id(), a->id());
  EXPECT_EQ(ctx.cached_positions(), 2u);
  EXPECT_FALSE(ctx.text_positions(Device::cuda(), 1));
  EXPECT_EQ(ctx.cached_positions(), 2u);
}

TEST_F(ContextFixture, RecurrentMetadataSetsTheDecodeFlagOnlyWhenPresent) {
  EXPECT_FALSE(ctx.is_decode());
  EXPECT_FALSE(ctx.is_decode_flag());
  ModelForwardContext kept = std::move(ctx).with_recurrent_metadata(std::nullopt);
  EXPECT_FALSE(kept.is_decode_flag());
  Tensor slots = unwrap(Tensor::from_vec(tessra_core::Vec<uint32_t>{0, 1}, Shape{2}, Device::cpu()));
  ModelForwardContext set = std::move(kept).with_recurrent_metadata(RecurrentMetadata{slots, std::nullopt, false});
  EXPECT_EQ(set.is_decode_flag(), std::optional<bool>(false));
  ASSERT_TRUE(set.recurrent_metadata());
}

TEST_F(ContextFixture, WithoutPagedAttentionNoLayerHasAPagedCache) {
  EXPECT_FALSE(ctx.paged_layer(0));
  EXPECT_EQ(ctx.position_ids_vec(), positions);
  EXPECT_EQ(flat(unwrap(ctx.logits(hidden(2, 1, 1)))), (std::vector<float>{0, 100}));
}

TEST(ForwardContextFor, TakesTheListsAndTheDecodeFlagOfTheInputs) {
  Tensor ids = unwrap(Tensor::from_vec(tessra_core::Vec<uint32_t>{5}, Shape{1, 1}, Device::cpu()));
  ModelInputs in{ids, std::nullopt, {6}, std::nullopt, {{0, 1}}, {7}, nullptr,
                 flash_params_empty(true), std::nullopt, true};
  ModelForwardContext ctx = forward_context_for(in, std::nullopt);
  EXPECT_TRUE(ctx.is_decode());
  EXPECT_EQ(ctx.position_ids_vec(), (std::vector<std::size_t>{7}));
  EXPECT_EQ(unwrap(unwrap(ctx.text_positions(Device::cpu(), 1))->to_vec1<uint32_t>()),
            (std::vector<uint32_t>{6}));
}

TEST(RecurrentMetadataFrom, NoneForANormalCache) {
  EitherCache cache = EitherCache::normal_cache(NormalCache::new_(1, 16));
  EXPECT_FALSE(recurrent_metadata_from(cache, true));
}

TEST(ForwardMaskCache, OffsetsGiveTheCommonValueOrZero) {
  std::vector<std::size_t> same{7, 7, 7}, mixed{7, 9};
  EXPECT_EQ(unwrap(ForwardMaskCache::offsets(same).get_past_kv_len()), 7u);
  EXPECT_EQ(unwrap(ForwardMaskCache::offsets(mixed).get_past_kv_len()), 0u);
}

TEST(ForwardMaskCache, LayerCachesGiveTheirPastLength) {
  std::vector<KvCache> caches{KvCache::new_single(2, 64), KvCache::new_single(2, 64)};
  Tensor k = unwrap(Tensor::zeros(Shape{1, 1, 3, 4}, tessra_core::DType::F32, Device::cpu()));
  unwrap(caches[0].append(k, k));
  EXPECT_EQ(unwrap(ForwardMaskCache::kv_caches(caches).get_past_kv_len()), 3u);
}

}  // namespace
}  // namespace corrin_core::pipeline

namespace corrin_core::pipeline {
namespace {

TEST(ForwardContextPaged, RotaryPositionsOfThePagedMetadataWinForAnyLength) {
  PagedAttentionInputMetadata meta = testing::unwrap(PagedAttentionInputMetadata::dummy(Device::cpu()));
  Tensor rope = testing::unwrap(
      Tensor::from_vec(tessra_core::Vec<uint32_t>{7, 8}, tessra_core::Shape{2}, Device::cpu()));
  meta.query_positions.emplace();
  meta.query_positions->emplace(tessra_core::DeviceLocation::cpu(), rope);
  std::vector<std::pair<Tensor, Tensor>> kv{{rope, rope}};
  std::vector<std::size_t> offsets{0};
  std::vector<std::pair<std::size_t, std::size_t>> context{{0, 1}};
  FlashParams flash = flash_params_empty(true);
  ModelForwardContext ctx{PagedForward{&kv, &meta}, offsets, context, offsets, flash, true};
  EXPECT_EQ(testing::unwrap(ctx.text_positions(Device::cpu(), 5))->id(), rope.id());
  EXPECT_EQ(testing::unwrap(ctx.text_positions(Device::cpu(), 1))->id(), rope.id());
  EXPECT_EQ(ctx.cached_positions(), 0u);
  auto layer = ctx.paged_layer(0);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->k_cache.id(), rope.id());
  EXPECT_EQ(layer->metadata, &meta);
}

}  // namespace
}  // namespace corrin_core::pipeline
