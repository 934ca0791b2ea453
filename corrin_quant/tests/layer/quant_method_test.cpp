#include "corrin_quant/quant_method.h"

#include <gtest/gtest.h>

#include "corrin_quant/isq_type.h"
#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::err;
using testing::ok;
using tessra_core::Shape;

// A kind that supplies only what every kind must, and wants F32 input: its
// product doubles the input and records the type it was given.
class F32OnlyLayer final : public QuantMethod {
 public:
  explicit F32OnlyLayer(std::string_view name) : name_(name) {}
  std::string debug_text() const override { return "F32OnlyLayer"; }
  std::string_view name() const override { return name_; }
  bool isq_serde_supported() const override { return false; }
  Result<Tensor> dequantize_w() const override { return tl::unexpected(Error::msg("none")); }
  Result<Tensor> forward_raw(const Tensor& x) const override {
    seen = x.dtype();
    return x.affine(2.0, 0.0);
  }
  std::optional<DType> quantized_act_type() const override { return DType::F32; }
  std::pair<DType, Device> dtype_and_device() const override { return {DType::F32, Device::cpu()}; }
  Result<QuantMethodPtr> add_delta_w(const Tensor&) const override {
    return tl::unexpected(Error::msg("none"));
  }
  mutable std::optional<DType> seen;

 private:
  std::string_view name_;
};

TEST(QuantMethodDefaults, ForwardConvertsToTheWantedTypeAndBack) {
  const F32OnlyLayer layer("hqq");
  const Tensor x = ok(testing::tensor({1.5f, -2.25f, 3.0f}, Shape{1, 3}).to_dtype(DType::BF16));
  const Tensor y = ok(layer.forward(x));
  EXPECT_EQ(layer.seen, DType::F32);
  EXPECT_EQ(y.dtype(), DType::BF16);
  EXPECT_EQ(testing::values(y), (std::vector<float>{3.0f, -4.5f, 6.0f}));
}

TEST(QuantMethodDefaults, UnsupportedOperationsFailWithTheKindsName) {
  const Tensor x = testing::tensor({1.0f}, Shape{1, 1, 1});
  for (std::string_view name : {"fp8-linear", "hqq"}) {
    const F32OnlyLayer layer(name);
    const auto g = layer.gather_forward(x, x);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(err(g).message(),
              std::string(name) + " does not support `gather_forward`. Please raise an issue.");
    const auto b = layer.begin_track_stats();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(err(b).message(), "`" + std::string(name) + "` does not support tracking stats.");
    const auto e = layer.end_track_stats();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(err(e).message(), "`" + std::string(name) + "` does not support tracking stats.");
    EXPECT_TRUE(layer.process_routed_stats(x, x).has_value());
    EXPECT_FALSE(layer.has_bias());
    EXPECT_FALSE(layer.get_qtensor());
    EXPECT_FALSE(layer.unquant_weight_bias().has_value());
    EXPECT_FALSE(layer.is_distributed().has_value());
    EXPECT_FALSE(layer.dummy_info().has_value());
    EXPECT_EQ(layer.afq_inner(), nullptr);
    EXPECT_FALSE(layer.stats_snapshot().has_value());
  }
}

TEST(QuantMethodDefaults, SerializationNamesTheKindAndTheTarget) {
  const F32OnlyLayer layer("gptq");
  const auto r = layer.serialize_uqff("model.layers.0.self_attn.q_proj", IsqType::Q4K);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(), "`gptq` does not support UQFF serialization for q4k.");
  const auto fp8 = layer.serialize_uqff("p", IsqType::F8E4M3);
  ASSERT_FALSE(fp8.has_value());
  EXPECT_EQ(err(fp8).message(), "`gptq` does not support UQFF serialization for fp8.");
}

}  // namespace
}  // namespace corrin_quant
