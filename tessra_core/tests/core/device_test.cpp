#include "tessra_core/device.h"
#include "tessra_core/error.h"  // debug_text of MetalError

#include <gtest/gtest.h>

#include <unordered_map>

namespace tessra_core {
namespace {

TEST(Device, DebugText) {
  EXPECT_EQ(to_string(Device::cpu()), "Cpu");
  EXPECT_EQ(to_string(Device::cuda()), "Cuda(CudaDevice)");
  EXPECT_EQ(to_string(Device::metal()), "Metal(MetalDevice)");
  EXPECT_EQ(to_string(Device{}), "Cpu");
}

TEST(Device, KindsCompareByTag) {
  static_assert(sizeof(Device) == 1);
  EXPECT_EQ(Device::cpu(), Device{});
  EXPECT_NE(Device::cpu(), Device::cuda());
  EXPECT_NE(Device::cuda(), Device::metal());
  EXPECT_EQ(Device::metal(), Device::metal());
  EXPECT_TRUE(Device::cpu().is_cpu());
  EXPECT_TRUE(Device::cuda().is_cuda());
  EXPECT_TRUE(Device::metal().is_metal());
  EXPECT_FALSE(Device::metal().is_cpu());
}

TEST(DeviceLocation, DebugText) {
  struct Case {
    DeviceLocation loc;
    const char* text;
  };
  const Case cases[] = {
      {DeviceLocation::cpu(), "Cpu"},
      {DeviceLocation::cuda(0), "Cuda { gpu_id: 0 }"},
      {DeviceLocation::cuda(3), "Cuda { gpu_id: 3 }"},
      {DeviceLocation::metal(0), "Metal { gpu_id: 0 }"},
      {DeviceLocation::metal(18446744073709551615ull), "Metal { gpu_id: 18446744073709551615 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.loc), c.text);
}

TEST(DeviceLocation, EqualityAndHashTakeKindAndGpuId) {
  EXPECT_EQ(DeviceLocation::cuda(3), DeviceLocation::cuda(3));
  EXPECT_NE(DeviceLocation::cuda(3), DeviceLocation::metal(3));
  EXPECT_NE(DeviceLocation::cuda(3), DeviceLocation::cuda(4));
  EXPECT_NE(DeviceLocation::cpu(), DeviceLocation::cuda(0));
  // The CPU has no id: a stray value in the field does not make another key.
  const DeviceLocation odd_cpu{DeviceLocation::Kind::Cpu, 7};
  EXPECT_EQ(odd_cpu, DeviceLocation::cpu());
  EXPECT_EQ(std::hash<DeviceLocation>{}(odd_cpu), std::hash<DeviceLocation>{}(DeviceLocation::cpu()));

  std::unordered_map<DeviceLocation, int> table;
  table[DeviceLocation::cuda(3)] = 1;
  table[DeviceLocation::metal(3)] = 2;
  table[DeviceLocation::cpu()] = 3;
  table[DeviceLocation::cuda(3)] += 10;
  table[odd_cpu] += 10;
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at(DeviceLocation::cuda(3)), 11);
  EXPECT_EQ(table.at(DeviceLocation::metal(3)), 2);
  EXPECT_EQ(table.at(DeviceLocation::cpu()), 13);
}

TEST(MetalError, DisplayIsTheTextAndDebugQuotesIt) {
  struct Case {
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {"x", "Message(\"x\")"},
      {"", "Message(\"\")"},
      {"say \"hi\"", "Message(\"say \\\"hi\\\"\")"},
      {"a\\b", "Message(\"a\\\\b\")"},
      {"l1\nl2\tx\r", "Message(\"l1\\nl2\\tx\\r\")"},
      {"bell\x07", "Message(\"bell\\u{7}\")"},
      {"esc\x1b", "Message(\"esc\\u{1b}\")"},
      {"caf\xc3\xa9", "Message(\"caf\xc3\xa9\")"},
      {"bad\xff", "Message(\"bad\\xFF\")"},
  };
  for (const auto& c : cases) {
    const MetalError e{c.text};
    EXPECT_EQ(to_string(e), c.text);
    EXPECT_EQ(debug_text(e), c.debug);
  }
}

}  // namespace
}  // namespace tessra_core
