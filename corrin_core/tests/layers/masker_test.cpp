#include "layers/masker.h"

#include <gtest/gtest.h>

#include <limits>

#include "device_map/unwrap.h"

namespace corrin_core {
namespace {

using testing::unwrap;
using tessra_core::Device;
using tessra_core::Shape;

constexpr float I = -std::numeric_limits<float>::infinity();
using Rows = std::vector<std::vector<float>>;

Tensor ids(std::size_t batch, std::size_t len) {
  return unwrap(Tensor::zeros(Shape{batch, len}, DType::U32, Device::cpu()));
}

Rows rows_of(const Tensor& t) {
  Tensor f = unwrap(t.to_dtype(DType::F32));
  return unwrap(f.to_vec2<float>());
}

Rows causal(std::size_t past, std::size_t len, std::optional<std::size_t> window,
            DType dtype = DType::F32) {
  std::vector<std::size_t> offsets{past, past};
  SeqOffsetsPastLen cache(offsets);
  AttentionMask mask = unwrap(CausalMasker::make_causal_mask(ids(2, len), cache, dtype, window));
  EXPECT_EQ(mask.kind(), AttentionMask::Kind::Custom);
  if (!mask.tensor()) return {};
  EXPECT_EQ(mask.tensor()->dtype(), dtype);
  return rows_of(*mask.tensor());
}

struct MaskCase {
  const char* name;
  std::size_t past, len;
  std::optional<std::size_t> window;
  Rows expected;
};

class CausalMaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(CausalMaskTable, MatchesHandComputedRows) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(causal(c.past, c.len, c.window), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CausalMaskTable,
    ::testing::Values(
        MaskCase{"prompt_no_cache", 0, 3, std::nullopt, {{0, I, I}, {0, 0, I}, {0, 0, 0}}},
        MaskCase{"prompt_after_cache", 3, 2, std::nullopt, {{0, 0, 0, 0, I}, {0, 0, 0, 0, 0}}},
        MaskCase{"window_2",
                 0,
                 4,
                 2,
                 {{0, I, I, I}, {0, 0, I, I}, {I, 0, 0, I}, {I, I, 0, 0}}},
        MaskCase{"window_after_cache", 2, 2, 2, {{I, 0, 0, I}, {I, I, 0, 0}}},
        MaskCase{"window_covering_all_is_causal", 3, 2, 5, {{0, 0, 0, 0, I}, {0, 0, 0, 0, 0}}},
        MaskCase{"window_0_masks_all", 0, 2, 0, {{I, I}, {I, I}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CausalMask, SingleTokenStepBuildsNothing) {
  for (std::size_t past : {0u, 1u, 40u})
    for (auto window : {std::optional<std::size_t>(), std::optional<std::size_t>(4)}) {
      std::vector<std::size_t> offsets{past};
      SeqOffsetsPastLen cache(offsets);
      AttentionMask mask =
          unwrap(CausalMasker::make_causal_mask(ids(1, 1), cache, DType::F32, window));
      EXPECT_TRUE(mask.is_none());
      EXPECT_EQ(mask.tensor(), nullptr);
    }
}

TEST(CausalMask, HalfPrecisionKeepsExactZeroAndInfinity) {
  EXPECT_EQ(causal(1, 2, std::nullopt, DType::F16), (Rows{{0, 0, I}, {0, 0, 0}}));
  EXPECT_EQ(causal(0, 2, 1, DType::BF16), (Rows{{0, I}, {I, 0}}));
}

TEST(CausalMask, TokenIdsOfWrongRankAreAnError) {
  NotACache cache;
  Tensor flat = unwrap(Tensor::zeros(Shape{3}, DType::U32, Device::cpu()));
  auto r = CausalMasker::make_causal_mask(flat, cache, DType::F32, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("unexpected rank"), std::string::npos);
}

TEST(ChunkedMask, ChunksCountFromTheStepsFirstToken) {
  NotACache none;
  auto m = unwrap(CausalMasker::make_chunked_mask_matrix(ids(1, 4), 2, none, DType::F32));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(rows_of(*m), (Rows{{0, I, I, I}, {0, 0, I, I}, {I, I, 0, I}, {I, I, 0, 0}}));

  std::vector<std::size_t> offsets{5};
  SeqOffsetsPastLen cache(offsets);
  m = unwrap(CausalMasker::make_chunked_mask_matrix(ids(1, 2), 1, cache, DType::F32));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(rows_of(*m), (Rows{{0, 0, 0, 0, 0, 0, I}, {0, 0, 0, 0, 0, I, 0}}));
}

TEST(ChunkedMask, SingleTokenGivesNoTensorAndZeroChunkIsRefused) {
  NotACache none;
  EXPECT_FALSE(unwrap(CausalMasker::make_chunked_mask_matrix(ids(1, 1), 0, none, DType::F32)));
  EXPECT_FALSE(CausalMasker::make_chunked_mask_matrix(ids(1, 3), 0, none, DType::F32));
}

TEST(PastLength, SourcesFollowTheirRules) {
  std::vector<std::size_t> equal{7, 7, 7}, differ{7, 8};
  EXPECT_EQ(unwrap(SeqOffsetsPastLen(equal).get_past_kv_len()), 7u);
  EXPECT_EQ(unwrap(SeqOffsetsPastLen(differ).get_past_kv_len()), 0u);

  std::vector<std::optional<std::pair<Tensor, Tensor>>> absent(2);
  EXPECT_EQ(unwrap(KvPairsPastLen(absent).get_past_kv_len()), 0u);
  Tensor k = unwrap(Tensor::zeros(Shape{1, 2, 9, 4}, DType::F32, Device::cpu()));
  std::vector<std::optional<std::pair<Tensor, Tensor>>> present{std::pair{k, k}};
  EXPECT_EQ(unwrap(KvPairsPastLen(present).get_past_kv_len()), 9u);
  EXPECT_EQ(unwrap(NotACache().get_past_kv_len()), 0u);
}

TEST(ExpandMask, PaddingGetsTheLowestFiniteValue) {
  std::vector<float> m{1, 1, 0};
  Tensor mask = unwrap(Tensor::from_slice(std::span<const float>(m), Shape{1, 3}, Device::cpu()));
  Tensor out = unwrap(CausalMasker::expand_mask(mask, DType::F32, std::nullopt));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{1, 1, 3, 3}));
  Tensor flat = unwrap(out.flatten_all());
  std::vector<float> v = unwrap(flat.to_vec1<float>());
  const float lo = std::numeric_limits<float>::lowest();
  EXPECT_EQ(v, (std::vector<float>{0, 0, lo, 0, 0, lo, 0, 0, lo}));
}

TEST(BidirectionalMask, WindowIsSymmetric) {
  Tensor m = unwrap(BidirectionalMasker::make_swa_mask(ids(1, 3), 2, DType::F32));
  EXPECT_EQ(rows_of(m), (Rows{{0, 0, I}, {0, 0, 0}, {I, 0, 0}}));
}

TEST(MaskedFill, IntegerValueTakesTheTensorsType) {
  std::vector<float> t{1, 2, 3};
  std::vector<uint8_t> m{0, 1, 0};
  Tensor x = unwrap(Tensor::from_slice(std::span<const float>(t), Shape{3}, Device::cpu()));
  Tensor mask = unwrap(Tensor::from_slice(std::span<const uint8_t>(m), Shape{3}, Device::cpu()));
  Tensor out = unwrap(masked_fill(x, mask, int64_t{-5}));
  EXPECT_EQ(out.dtype(), DType::F32);
  EXPECT_EQ(unwrap(out.to_vec1<float>()), (std::vector<float>{1, -5, 3}));
}

TEST(SelectHelper, FillsWhereMaskIsSet) {
  std::vector<float> s{1, 2, 3, 4};
  std::vector<uint8_t> m{1, 0};
  Tensor scores = unwrap(Tensor::from_slice(std::span<const float>(s), Shape{2, 2}, Device::cpu()));
  Tensor mask = unwrap(Tensor::from_slice(std::span<const uint8_t>(m), Shape{2}, Device::cpu()));
  Tensor fill = unwrap(Tensor::full(9.0, Shape{}, Device::cpu()));
  Tensor out = unwrap(CausalMasker::apply_mask_one_and_zero(mask, scores, fill));
  EXPECT_EQ(rows_of(out), (Rows{{9, 2}, {9, 4}}));
  Tensor same = unwrap(CausalMasker::apply_mask_one_and_zero(std::nullopt, scores, fill));
  EXPECT_EQ(same.id(), scores.id());
}

}  // namespace
}  // namespace corrin_core
