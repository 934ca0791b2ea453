#include "layers/constructors.h"

#include <gtest/gtest.h>

#include <vector>

#include "attention/test_util.h"
#include "layers/builder_util.h"

namespace {

using corrin_test::builder;
using corrin_test::f32_tensor;
using corrin_test::to_f32_values;
using corrin_test::unwrap;
using tessra_core::Tensor;
namespace layers = corrin_core::layers;

TEST(LinearConstructors, ReadWeightAndBiasByName) {
  const Tensor w = f32_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
  const Tensor b = f32_tensor({10, 20}, {2});
  const auto with = builder({{"weight", w}, {"bias", b}});
  const auto l = unwrap(layers::linear(3, 2, with));
  ASSERT_TRUE(l.bias().has_value());
  EXPECT_EQ(to_f32_values(unwrap(l.forward(f32_tensor({1, 1, 1}, {1, 3})))), (std::vector<float>{16, 35}));
  // Bias off: nothing read even though the checkpoint has one.
  EXPECT_FALSE(unwrap(layers::linear_b(3, 2, false, with)).bias().has_value());
  EXPECT_FALSE(layers::linear(3, 2, builder({{"weight", w}})));  // bias missing
  EXPECT_FALSE(layers::linear_no_bias(2, 3, with));              // wrong shape
}

TEST(Embeddings, PlainAndScaled) {
  const Tensor table = f32_tensor({0, 1, 2, 3, 4, 5}, {3, 2});
  const auto e = unwrap(layers::embedding(3, 2, builder({{"weight", table}})));
  EXPECT_EQ(e.hidden_size(), 2u);
  const Tensor ids = unwrap(Tensor::from_slice<uint32_t>(std::vector<uint32_t>{2, 0}, tessra_core::Shape{2}, tessra_core::Device::cpu()));
  EXPECT_EQ(to_f32_values(unwrap(e.forward(ids))), (std::vector<float>{4, 5, 0, 1}));
  const layers::ScaledEmbedding scaled(table, 0.5);
  EXPECT_EQ(to_f32_values(unwrap(scaled.forward(ids))), (std::vector<float>{2, 2.5f, 0, 0.5f}));
}

TEST(ReflectionPad2d, MirrorsWithoutRepeatingTheEdge) {
  const Tensor x = f32_tensor({1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 3, 3});
  const Tensor y = unwrap(layers::ReflectionPad2d(1, 1, 1, 1).forward(x));
  EXPECT_EQ(y.dims(), (std::vector<std::size_t>{1, 1, 5, 5}));
  EXPECT_EQ(to_f32_values(y), (std::vector<float>{5, 4, 5, 6, 5, 2, 1, 2, 3, 2, 5, 4, 5, 6, 5,
                                                  8, 7, 8, 9, 8, 5, 4, 5, 6, 5}));
  EXPECT_EQ(unwrap(layers::ReflectionPad2d(0, 0, 0, 0).forward(x)).id(), x.id());
  EXPECT_FALSE(layers::ReflectionPad2d(3, 0, 0, 0).forward(x));  // as wide as the image
  EXPECT_FALSE(layers::ReflectionPad2d(0, 0, 0, 3).forward(x));  // would need row -1
  EXPECT_EQ(unwrap(layers::NotACache{}.get_past_kv_len()), 0u);
}

}  // namespace
