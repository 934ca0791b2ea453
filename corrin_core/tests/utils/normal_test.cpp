#include "utils/normal.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

using corrin_core::utils::ModelDType;
using corrin_test::LogCapture;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::DType;

namespace {

TEST(ModelDTypeTest, ParsesOnlyTheFourLowerCaseTexts) {
  for (const char* t : {"auto", "bf16", "f16", "f32"}) {
    SCOPED_TRACE(t);
    auto d = ModelDType::parse(t);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text(), t);
  }
  for (const char* t : {"BF16", "Auto", "f64", "", " f32"}) EXPECT_FALSE(ModelDType::parse(t)) << t;
}

TEST(ModelDTypeTest, ExplicitTypesNeedNoProbe) {
  const std::vector<Device> cpu{Device::cpu()};
  EXPECT_EQ(unwrap(ModelDType(ModelDType::Value::F16).try_into_dtype(cpu)), DType::F16);
  EXPECT_EQ(unwrap(ModelDType(ModelDType::Value::BF16).try_into_dtype(cpu)), DType::BF16);
  // A graphics device is not consulted either.
  const std::vector<Device> gpu{Device::cuda()};
  EXPECT_EQ(unwrap(ModelDType(ModelDType::Value::F32).try_into_dtype(gpu)), DType::F32);
}

TEST(ModelDTypeTest, AutoOnTheCpuIsF32AndLoggedOnce) {
  LogCapture log("corrin_core::utils::normal");
  const std::vector<Device> cpu{Device::cpu(), Device::cpu()};
  EXPECT_EQ(unwrap(ModelDType().try_into_dtype(cpu)), DType::F32);
  EXPECT_EQ(unwrap(ModelDType().try_into_dtype({})), DType::F32);
  int logged = 0;
  for (const auto& l : log.lines()) logged += l.starts_with("info DType selected is F32.");
  EXPECT_LE(logged, 1);  // once per process: an earlier test may have logged it
}

TEST(ModelDTypeTest, AutoWithAGraphicsDeviceFailsWhereNoTensorCanBeMade) {
  // Graphics devices are stubs here: making the probe tensor fails, and that
  // failure ends the choice.
  const std::vector<Device> devices{Device::cpu(), Device::cuda()};
  EXPECT_FALSE(ModelDType().try_into_dtype(devices));
}

}  // namespace
