#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corrin_quant/utils.h"
#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::ok;
using testing::values;
using tessra_core::DType;
using tessra_core::Shape;

TEST(MatMul, F32OnTheCpuIsTheF16ProductOfRoundedInputs) {
  const Tensor a = testing::tensor(testing::pseudo_random(3 * 40, 1), Shape{3, 40});
  const Tensor b = testing::tensor(testing::pseudo_random(40 * 5, 2), Shape{40, 5});
  const Tensor y = ok(MatMul::matmul(a, b));
  EXPECT_EQ(y.dtype(), DType::F32);
  const Tensor a16 = ok(a.to_dtype(DType::F16));
  const Tensor b16 = ok(b.to_dtype(DType::F16));
  const Tensor expected = ok(ok(a16.matmul(b16)).to_dtype(DType::F32));
  EXPECT_EQ(values(y), values(expected));
  // And differs from the F32 product only by the rounding.
  const std::vector<float> exact = values(ok(a.matmul(b)));
  const std::vector<float> got = values(y);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], exact[i], 0.05f);
}

TEST(MatMul, Bf16StaysBf16AndScaleApplies) {
  const Tensor a = ok(testing::tensor(testing::pseudo_random(2 * 8, 3), Shape{2, 8}).to_dtype(DType::BF16));
  const Tensor b = ok(testing::tensor(testing::pseudo_random(8 * 4, 4), Shape{8, 4}).to_dtype(DType::BF16));
  EXPECT_EQ(ok(MatMul::matmul(a, b)).dtype(), DType::BF16);
  const std::vector<float> plain = values(ok(MatMul::matmul(a, b)));
  const std::vector<float> scaled = values(ok(MatMul::matmul_affine_mul(a, b, 0.5)));
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(scaled[i], plain[i] * 0.5f, 1e-2f);
}

TEST(SumAllReduce, OneProcessGivesItsInputBack) {
  const Tensor x = testing::tensor({1, 2, 3}, Shape{3});
  EXPECT_EQ(ok(SumAllReduce{false, 1}.sum_all_reduce(x)).id(), x.id());
  EXPECT_EQ(ok(SumAllReduce{true, 4}.sum_all_reduce(x)).id(), x.id());
  const auto r = SumAllReduce{false, 2}.sum_all_reduce(x);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(testing::err(r).message(), "No valid SumAllReduce implementation available");
}

TEST(QuantizeOntoGuard, CopiesShareOneLockAndCarryTheirContext) {
  const QuantizeOntoGuard g;
  EXPECT_EQ(g.module_key(), nullptr);
  EXPECT_EQ(g.requested(), nullptr);
  EXPECT_EQ(g.report(), nullptr);
  const QuantizeOntoGuard k = g.with_module_key("model.layers.0.mlp.up_proj").with_requested("q4k");
  ASSERT_NE(k.module_key(), nullptr);
  EXPECT_EQ(*k.module_key(), "model.layers.0.mlp.up_proj");
  EXPECT_EQ(*k.requested(), "q4k");
  EXPECT_EQ(g.module_key(), nullptr);

  // The copy's lock is the same one: while we hold it, the copy cannot take it.
  auto held = g.acquire(tessra_core::Device::cpu());
  std::atomic<bool> other_got_it{false};
  std::thread t([&] {
    auto lock = k.acquire(tessra_core::Device::cpu());
    other_got_it = true;
  });
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(other_got_it.load());
  held.unlock();
  t.join();
  EXPECT_TRUE(other_got_it.load());
}

}  // namespace
}  // namespace corrin_quant
