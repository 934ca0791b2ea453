#include "corrin_quant/uqff.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "corrin_quant/gguf.h"
#include "corrin_quant/unquantized.h"
#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::ok;
using tessra_core::GgmlDType;
using tessra_core::Shape;

uint32_t u32_at(const UqffTensor& t, std::size_t i) {
  uint32_t v = 0;
  std::memcpy(&v, t.data.data() + 4 * i, 4);
  return v;
}

TEST(UqffTensor, FromTensorKeepsTypeShapeAndRowMajorBytes) {
  const Tensor t = testing::tensor({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  const UqffTensor rec = ok(UqffTensor::from_tensor("w", ok(t.t())));  // a transposed view
  EXPECT_EQ(rec.dtype, DType::F32);
  EXPECT_EQ(rec.shape, (std::vector<std::size_t>{3, 2}));
  ASSERT_EQ(rec.data.size(), 24u);
  float second = 0;
  std::memcpy(&second, rec.data.data() + 4, 4);
  EXPECT_EQ(second, 4.0f);
}

TEST(UnquantLinearUqff, FormatTagWeightAndOptionalBias) {
  const Tensor w = testing::tensor({1, 2, 3, 4}, Shape{2, 2});
  const auto plain = ok(UnquantLinear::new_(UnquantConfig{w, std::nullopt}));
  const auto recs = ok(plain.serialize_uqff("model.layers.0.mlp.up_proj", IsqType::Q4K));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, "model.layers.0.mlp.up_proj.weight.format");
  EXPECT_EQ(recs[0].dtype, DType::U8);
  EXPECT_TRUE(recs[0].shape.empty());
  EXPECT_EQ(recs[0].data, (std::vector<uint8_t>{1}));
  EXPECT_EQ(recs[1].name, "model.layers.0.mlp.up_proj.weight");
  EXPECT_EQ(recs[1].shape, (std::vector<std::size_t>{2, 2}));

  const auto biased = ok(UnquantLinear::new_(UnquantConfig{w, testing::tensor({7, 8}, Shape{2})}));
  const auto with_bias = ok(biased.serialize_uqff("p", IsqType::Q4K));
  ASSERT_EQ(with_bias.size(), 3u);
  EXPECT_EQ(with_bias[2].name, "p.bias");
}

TEST(GgufMatMulUqff, BlockBytesTypeCodeAndShape) {
  const Tensor w = testing::tensor(testing::pseudo_random(4 * 256, 1), Shape{4, 256});
  const GgufMatMul layer = GgufMatMul::from_qtensor(ok(QTensor::quantize(w, GgmlDType::Q4K)),
                                                    testing::tensor({1, 2, 3, 4}, Shape{4}));
  const auto recs = ok(layer.serialize_uqff("blk.0.ffn_up", IsqType::Q8_0));
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].name, "blk.0.ffn_up.weight.format");
  EXPECT_EQ(recs[0].data, (std::vector<uint8_t>{0}));
  EXPECT_EQ(recs[1].name, "blk.0.ffn_up.weight");
  EXPECT_EQ(recs[1].dtype, DType::U8);
  const auto stored = ok(layer.get_qtensor()->data());
  EXPECT_EQ(recs[1].data, std::vector<uint8_t>(stored.begin(), stored.end()));
  EXPECT_EQ(recs[1].shape, (std::vector<std::size_t>{4 * 144}));
  EXPECT_EQ(recs[2].name, "blk.0.ffn_up.weight.dtype");
  EXPECT_EQ(recs[2].dtype, DType::U32);
  EXPECT_EQ(u32_at(recs[2], 0), 12u);
  EXPECT_EQ(recs[3].name, "blk.0.ffn_up.weight.shape");
  EXPECT_EQ(recs[3].shape, (std::vector<std::size_t>{2}));
  EXPECT_EQ(u32_at(recs[3], 0), 4u);
  EXPECT_EQ(u32_at(recs[3], 1), 256u);
  EXPECT_EQ(recs[4].name, "blk.0.ffn_up.bias");
}

TEST(GgufMatMulUqff, ADenseWeightIsStoredAsFloatBlocks) {
  const Tensor w = testing::tensor(testing::pseudo_random(2 * 32, 2), Shape{2, 32});
  const GgufMatMul layer = ok(GgufMatMul::new_(
      GgufConfig{std::make_shared<const QTensor>(ok(QTensor::quantize(w, GgmlDType::F16))), std::nullopt}));
  const auto recs = ok(layer.serialize_uqff("p", IsqType::Q4K));
  ASSERT_EQ(recs.size(), 4u);
  // The F16 file tensor was loaded as a dense F32 weight, so F32 blocks (code 0).
  EXPECT_EQ(u32_at(recs[2], 0), 0u);
  EXPECT_EQ(recs[1].data.size(), 2u * 32u * 4u);
}

}  // namespace
}  // namespace corrin_quant
