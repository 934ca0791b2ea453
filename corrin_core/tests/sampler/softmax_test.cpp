#include "sampler/softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corrin_core::sampler {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> softmax_with(const RowKernels& k, std::vector<float> row) {
  const float m = k.max(row);
  const float sum = k.exp_shifted_sum(row, m);
  k.divide(row, sum);
  return row;
}

std::vector<const RowKernels*> levels() {
  std::vector<const RowKernels*> out = {&portable::kKernels};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(&avx2::kKernels);
  return out;
}

TEST(RowKernels, SoftmaxMatchesTheReferenceOnEveryLevel) {
  std::vector<float> row(1003);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i)) * 20.0f;
  row[5] = -kInf;
  row[1001] = -kInf;
  row[17] = -200.0f;  // far below the maximum: underflows to 0
  std::vector<double> want(row.size());
  double max = -1e300, sum = 0.0;
  for (float x : row) max = std::max<double>(max, x);
  for (std::size_t i = 0; i < row.size(); ++i) sum += want[i] = std::exp(double(row[i]) - max);
  for (auto* k : levels()) {
    const auto got = softmax_with(*k, row);
    for (std::size_t i = 0; i < row.size(); ++i)
      EXPECT_NEAR(got[i], want[i] / sum, 1e-6 * (want[i] / sum) + 1e-12) << i;
    EXPECT_EQ(got[5], 0.0f);
    EXPECT_EQ(got[1001], 0.0f);
  }
}

TEST(RowKernels, NaNPassesThroughAndIsNeverAboveAFloor) {
  for (auto* k : levels()) {
    std::vector<float> row(40, 0.5f);
    row[33] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(k->max(row), 0.5f);
    const auto got = softmax_with(*k, row);
    EXPECT_TRUE(std::isnan(got[33]));
    row[33] = std::numeric_limits<float>::quiet_NaN();
    row[38] = 0.9f;
    EXPECT_EQ(k->next_above(row, 0, 0.6f), 38u);
    EXPECT_EQ(k->next_above(row, 39, 0.6f), 40u);
    row[2] = 0.7f;
    EXPECT_EQ(k->next_above(row, 0, 0.6f), 2u);
    k->scale(row, 2.0f);
    EXPECT_EQ(row[38], 1.8f);
  }
}

}  // namespace
}  // namespace corrin_core::sampler
