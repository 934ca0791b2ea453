#include "cpu/cpu_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include "test_util.h"

namespace tessra_core {
namespace {

constexpr DType kComputable[] = {DType::U8,   DType::U32, DType::I16, DType::I32, DType::I64,
                                 DType::BF16, DType::F16, DType::F32, DType::F64, DType::F8E4M3};
constexpr DType kStorageOnly[] = {DType::F6E2M3, DType::F6E3M2, DType::F4, DType::F8E8M0};
constexpr DType kRandom[] = {DType::BF16, DType::F16, DType::F32, DType::F64, DType::F8E4M3};

// The values of a float storage widened to f64.
std::vector<double> as_f64(const CpuStorage& s) {
  std::vector<double> out;
  visit_computable(
      s,
      [&](const auto& v) {
        for (const auto& x : v) {
          if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(x)>>) {
            out.push_back(static_cast<double>(x));
          } else {
            out.push_back(x.to_f64());
          }
        }
      },
      [](DType) {});
  return out;
}

TEST(CpuDeviceTest, IsTheOneCpuDevice) {
  const CpuDevice a, b;
  EXPECT_EQ(a.location(), DeviceLocation::cpu());
  EXPECT_TRUE(a.same_device(b));
}

TEST(CpuDeviceTest, ZerosHoldTheShapesElementCountOfZeroBytes) {
  const CpuDevice dev;
  for (DType d : kComputable) {
    SCOPED_TRACE(std::string(to_string(d)));
    auto z = ok(dev.zeros_impl(Shape{3, 5}, d));
    EXPECT_EQ(z.dtype(), d);
    EXPECT_EQ(z.len(), 15u);
    for (uint8_t byte : z.bytes()) ASSERT_EQ(byte, 0);

    auto empty = ok(dev.zeros_impl(Shape{0, 5}, d));
    EXPECT_EQ(empty.dtype(), d);
    EXPECT_EQ(empty.len(), 0u);

    auto scalar = ok(dev.zeros_impl(Shape(), d));
    EXPECT_EQ(scalar.len(), 1u);

    auto u = ok(dev.alloc_uninit(Shape{4, 2}, d));
    EXPECT_EQ(u.dtype(), d);
    EXPECT_EQ(u.len(), 8u);
  }
}

TEST(CpuDeviceTest, RefusedElementTypesNameTheOperation) {
  const CpuDevice dev;
  const Shape s{2, 2};
  struct Case {
    std::function<Result<CpuStorage>(DType)> run;
    std::string op;
    std::vector<DType> refused;
  };
  std::vector<DType> ints_and_dummies = {DType::U8, DType::U32, DType::I16, DType::I32, DType::I64};
  ints_and_dummies.insert(ints_and_dummies.end(), std::begin(kStorageOnly), std::end(kStorageOnly));
  const std::vector<Case> cases = {
      {[&](DType d) { return dev.zeros_impl(s, d); }, "zeros",
       {std::begin(kStorageOnly), std::end(kStorageOnly)}},
      {[&](DType d) { return dev.alloc_uninit(s, d); }, "alloc_uninit",
       {std::begin(kStorageOnly), std::end(kStorageOnly)}},
      {[&](DType d) { return dev.rand_uniform(s, d, 0.0, 1.0); }, "rand_uniform",
       ints_and_dummies},
      {[&](DType d) { return dev.rand_normal(s, d, 0.0, 1.0); }, "rand_normal", ints_and_dummies},
  };
  for (const auto& c : cases) {
    for (DType d : c.refused) {
      auto r = c.run(d);
      ASSERT_FALSE(r.has_value());
      const auto* p = err(r).get_if<Error::UnsupportedDTypeForOp>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->dtype, d);
      EXPECT_EQ(err(r).message(),
                "unsupported dtype " + std::string(to_string(d)) + " for op " + c.op);
    }
  }
}

TEST(CpuDeviceTest, UniformRangeErrorsUseTheSamplerTexts) {
  const CpuDevice dev;
  const std::string empty = "low > high (or equal if exclusive) in uniform distribution";
  const std::string non_finite = "Non-finite range in uniform distribution";
  struct Case {
    DType dtype;
    double lo, up;
    std::string text;
  };
  const std::vector<Case> cases = {
      {DType::F32, 0.5, 0.5, empty},
      {DType::F64, 1.0, 0.0, empty},
      {DType::F64, NAN, 1.0, empty},
      {DType::F64, -1e308, 1e308, non_finite},  // the difference overflows
      {DType::F32, 0.0, 1e39, non_finite},      // up is infinite in f32
      {DType::F32, 0.0, INFINITY, non_finite},
      {DType::BF16, 0.1, 0.1001, empty},  // both bounds round to one bf16 value
      {DType::F16, 1.0, 1.0001, empty},
      {DType::F8E4M3, 3.0, 3.1, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.dtype)) + " " + std::to_string(c.lo) + " " +
                 std::to_string(c.up));
    auto r = dev.rand_uniform(Shape{8}, c.dtype, c.lo, c.up);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(err(r).get_if<Error::WrappedDisplay>(), nullptr);
    EXPECT_EQ(err(r).message(), c.text);
  }
  // The generator stays usable after a refusal.
  EXPECT_TRUE(dev.rand_uniform(Shape{4}, DType::F32, 0.0, 1.0).has_value());
  // E4M3 saturates an out-of-range bound to 448: a valid range, not an error.
  auto sat = ok(dev.rand_uniform(Shape{64}, DType::F8E4M3, 0.0, 1e6));
  for (double v : as_f64(sat)) EXPECT_TRUE(v >= 0.0 && v <= 448.0) << v;
}

TEST(CpuDeviceTest, UniformValuesLieInTheRange) {
  const CpuDevice dev;
  struct Case {
    DType dtype;
    double lo, up;
    bool up_reachable;  // rounding to a narrow type may give up itself
  };
  const std::vector<Case> cases = {
      {DType::F32, 0.0, 1.0, false},   {DType::F64, -3.0, 5.0, false},
      {DType::F32, -1e-3, 1e-3, false}, {DType::BF16, 0.0, 1.0, true},
      {DType::F16, -2.0, 2.0, true},   {DType::F8E4M3, -4.0, 4.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.dtype)));
    auto r = ok(dev.rand_uniform(Shape{100, 100}, c.dtype, c.lo, c.up));
    EXPECT_EQ(r.dtype(), c.dtype);
    const auto vs = as_f64(r);
    ASSERT_EQ(vs.size(), 10000u);
    double lo_seen = INFINITY, hi_seen = -INFINITY;
    for (double v : vs) {
      ASSERT_GE(v, c.lo);
      if (c.up_reachable) {
        ASSERT_LE(v, c.up);
      } else {
        ASSERT_LT(v, c.up);
      }
      lo_seen = std::min(lo_seen, v);
      hi_seen = std::max(hi_seen, v);
    }
    // 10,000 draws cover the range (a stuck or narrow sampler fails this).
    const double width = c.up - c.lo;
    EXPECT_LT(lo_seen, c.lo + 0.05 * width);
    EXPECT_GT(hi_seen, c.up - 0.05 * width);
  }
}

TEST(CpuDeviceTest, SuccessiveAndConcurrentDrawsDiffer) {
  const CpuDevice dev;
  auto a = ok(dev.rand_uniform(Shape{64}, DType::F64, 0.0, 1.0));
  auto b = ok(dev.rand_uniform(Shape{64}, DType::F64, 0.0, 1.0));
  EXPECT_NE(as_f64(a), as_f64(b));

  // Each thread has its own generator: two threads give different values.
  std::vector<double> t1, t2;
  std::thread th1([&] { t1 = as_f64(ok(dev.rand_normal(Shape{64}, DType::F64, 0.0, 1.0))); });
  std::thread th2([&] { t2 = as_f64(ok(dev.rand_normal(Shape{64}, DType::F64, 0.0, 1.0))); });
  th1.join();
  th2.join();
  ASSERT_EQ(t1.size(), 64u);
  EXPECT_NE(t1, t2);
}

TEST(CpuDeviceTest, NormalDeviationErrors) {
  const CpuDevice dev;
  const std::string bad = "variation parameter is non-finite in (log)normal distribution";
  struct Case {
    DType dtype;
    double std;
    bool ok;
  };
  const std::vector<Case> cases = {
      {DType::F32, 1e300, false},  // infinite in f32
      {DType::F32, -1.0, true},    {DType::F32, 0.0, true},
      {DType::F64, INFINITY, false}, {DType::F64, NAN, false},
      {DType::F64, 1e300, true},   {DType::BF16, 1e39, false},
      {DType::F16, 70000.0, false},  // rounds to infinity in f16
      {DType::F16, 60000.0, true},   {DType::F8E4M3, 448.0, false},
      {DType::F8E4M3, 1e9, false},   {DType::F8E4M3, NAN, false},
      {DType::F8E4M3, 416.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.dtype)) + " std " + std::to_string(c.std));
    auto r = dev.rand_normal(Shape{16}, c.dtype, 0.0, c.std);
    if (c.ok) {
      EXPECT_EQ(ok(r).len(), 16u);
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(err(r).get_if<Error::WrappedDisplay>(), nullptr);
      EXPECT_EQ(err(r).message(), bad);
    }
  }
}

TEST(CpuDeviceTest, NormalValuesFollowMeanAndDeviation) {
  const CpuDevice dev;
  for (DType d : kRandom) {
    SCOPED_TRACE(std::string(to_string(d)));
    const double mean = 3.0, std = 2.0;
    auto r = ok(dev.rand_normal(Shape{200000}, d, mean, std));
    const auto vs = as_f64(r);
    double sum = 0, sq = 0;
    for (double v : vs) sum += v;
    const double m = sum / static_cast<double>(vs.size());
    for (double v : vs) sq += (v - m) * (v - m);
    const double s = std::sqrt(sq / static_cast<double>(vs.size()));
    // E4M3 has 3 fraction bits; its rounding widens the tolerance.
    const double tol = d == DType::F8E4M3 ? 0.15 : 0.05;
    EXPECT_NEAR(m, mean, tol);
    EXPECT_NEAR(s, std, tol * 2);
  }
  // A negative deviation mirrors the draws; a zero one gives the mean.
  auto z = ok(dev.rand_normal(Shape{8}, DType::F32, 1.5, 0.0));
  for (double v : as_f64(z)) EXPECT_EQ(v, 1.5);
}

TEST(CpuDeviceTest, SeedingFails) {
  const CpuDevice dev;
  auto s = dev.set_seed(42);
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(err(s).get_if<Error::Message>(), nullptr);
  EXPECT_EQ(err(s).message(), "cannot seed the CPU rng with set_seed");
  auto g = dev.get_current_seed();
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(err(g).message(), "cannot get the CPU rng seed with get_current_seed");
}

TEST(CpuDeviceTest, ShapesBeyondTheAddressSpaceAreRefusedNotTruncated) {
  const CpuDevice dev;
  const std::size_t big = std::size_t{1} << 33;
  // The element count wraps to 0 in 64 bits; a naive product would allocate nothing.
  const Shape wraps{big, big};
  for (DType d : {DType::F32, DType::U8}) {
    auto z = dev.zeros_impl(wraps, d);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(err(z).message(), "zeros: shape [8589934592, 8589934592] is too large to allocate");
    EXPECT_FALSE(dev.alloc_uninit(wraps, d).has_value());
  }
  // Byte size beyond the largest allocation.
  auto f = dev.rand_uniform(Shape{std::size_t{1} << 62}, DType::F64, 0.0, 1.0);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(err(f).message(), "rand_uniform: shape [4611686018427387904] is too large to allocate");
}

}  // namespace
}  // namespace tessra_core
