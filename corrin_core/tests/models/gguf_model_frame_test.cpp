#include "models/gguf_model_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "paged_attention/layers.h"
#include "test_support.h"

namespace {

using corrin_core::NotACache;
using corrin_core::PagedAttentionInputMetadata;
using corrin_core::models::block_tensor_name;
using corrin_core::models::paged_layer_inputs;
using corrin_core::models::silu_glu;
using corrin_core::models::PagedForward;
using corrin_core::models::step_causal_mask;
using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Tensor;

Tensor token_ids(std::size_t batch, std::size_t len) {
  return unwrap(Tensor::zeros(tessra_core::Shape{batch, len}, DType::U32, Device::cpu()));
}

TEST(GgufModelFrame, BlockTensorNamesCarryTheDecimalBlockNumber) {
  EXPECT_EQ(block_tensor_name(0, "attn_q.weight"), "blk.0.attn_q.weight");
  EXPECT_EQ(block_tensor_name(27, "ffn_down.weight"), "blk.27.ffn_down.weight");
}

struct MaskCase {
  const char* name;
  std::size_t len;
  std::vector<std::size_t> offsets;
  bool paged;
  bool first_chunk;
  std::optional<std::vector<std::size_t>> mask_dims;  // none: no mask tensor
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class StepMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(StepMaskTest, BuildsTheStepsCausalMask) {
  const auto& c = GetParam();
  auto md = unwrap(PagedAttentionInputMetadata::dummy(Device::cpu()));
  md.is_first_prompt_chunk = c.first_chunk;
  std::vector<std::pair<Tensor, Tensor>> caches;
  std::optional<PagedForward> paged;
  if (c.paged) paged = PagedForward{&caches, &md};
  NotACache empty;
  auto masks = unwrap(step_causal_mask(token_ids(c.offsets.size(), c.len), empty, c.offsets, paged,
                                       DType::F32, nullptr));
  auto mask = masks.get(Device::cpu());
  if (!c.mask_dims) {
    EXPECT_EQ(mask.tensor(), nullptr);
  } else {
    ASSERT_NE(mask.tensor(), nullptr);
    EXPECT_EQ(mask.tensor()->dims(), *c.mask_dims);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepMaskTest,
    ::testing::Values(
        MaskCase{"DecodeStepHasNoMask", 1, {5, 9}, false, true, std::nullopt},
        MaskCase{"PromptOnEmptyCache", 3, {0}, false, true, std::vector<std::size_t>{3, 3}},
        MaskCase{"PagedCountsEqualOffsets", 3, {4, 4}, true, true,
                 std::vector<std::size_t>{3, 7}},
        MaskCase{"PagedUnequalOffsetsCountZero", 2, {4, 1}, true, true,
                 std::vector<std::size_t>{2, 2}},
        MaskCase{"PagedLaterChunkRunsWithoutMask", 3, {4}, true, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GgufModelFrame, PagedLayerWithoutPagedInputsFails) {
  EXPECT_EQ(error_text(paged_layer_inputs(std::nullopt, 0)),
            "a layer with paged attention was run without paged attention inputs");
  auto md = unwrap(PagedAttentionInputMetadata::dummy(Device::cpu()));
  auto t = unwrap(Tensor::zeros(tessra_core::Shape{1}, DType::F32, Device::cpu()));
  std::vector<std::pair<Tensor, Tensor>> caches = {{t, t}};
  EXPECT_EQ(error_text(paged_layer_inputs(PagedForward{&caches, &md}, 1)),
            "paged attention inputs hold 1 layer caches, layer 1 needs one");
  auto ok = unwrap(paged_layer_inputs(PagedForward{&caches, &md}, 0));
  EXPECT_EQ(ok.key_cache, &caches[0].first);
  EXPECT_EQ(ok.metadata, &md);
}

// silu(gate) * up through the tensor library's own two operations.
Tensor two_pass_silu_glu(const Tensor& gate, const Tensor& up) {
  return unwrap(unwrap(gate.silu()).mul(up));
}

std::vector<uint32_t> bit_patterns(const Tensor& t) {
  const auto v = unwrap(unwrap(unwrap(t.to_dtype(DType::F32)).flatten_all()).to_vec1<float>());
  std::vector<uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

// Values across SiLU's range: large negative (exp overflow side), around
// zero, large positive; longer than one run of the one-pass loop.
Tensor ramp(std::size_t rows, std::size_t cols, float scale, float shift) {
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = scale * (static_cast<float>(i % 997) / 997.0f - 0.5f) + shift;
  return unwrap(Tensor::from_slice(std::span<const float>(v), tessra_core::Shape{rows, cols},
                                   Device::cpu()));
}

TEST(GgufModelFrame, SiluGluGivesTheBitsOfItsTwoOperations) {
  // A decode-sized pair, and one large enough to be shared with the pool.
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{3, 1500}, {2, 40000}}) {
    const Tensor gate = ramp(rows, cols, 200.0f, 0.0f);
    const Tensor up = ramp(rows, cols, 6.0f, 0.25f);
    const Tensor got = unwrap(silu_glu(gate, up));
    EXPECT_EQ(got.dims(), gate.dims());
    EXPECT_EQ(bit_patterns(got), bit_patterns(two_pass_silu_glu(gate, up))) << rows << "x" << cols;
  }
  const Tensor gate = ramp(3, 1500, 200.0f, 0.0f);
  const Tensor up = ramp(3, 1500, 6.0f, 0.25f);
  // A transposed (strided) gate and an F16 pair take the general road.
  const Tensor gate_t = unwrap(unwrap(gate.t()).contiguous());
  const Tensor strided = unwrap(gate_t.t());
  EXPECT_EQ(bit_patterns(unwrap(silu_glu(strided, up))),
            bit_patterns(two_pass_silu_glu(strided, up)));
  const Tensor g16 = unwrap(gate.to_dtype(DType::F16));
  const Tensor u16 = unwrap(up.to_dtype(DType::F16));
  EXPECT_EQ(unwrap(silu_glu(g16, u16)).dtype(), DType::F16);
  EXPECT_EQ(bit_patterns(unwrap(silu_glu(g16, u16))), bit_patterns(two_pass_silu_glu(g16, u16)));
}

}  // namespace
