#include "device_map/mask.h"

#include <gtest/gtest.h>

#include "device_map/unwrap.h"

namespace corrin_core {
namespace {

using testing::unwrap;
using tessra_core::Shape;

const Device kCpu = Device::cpu();

// Counts how often the mask asks for the device list.
class CountingMapper final : public DeviceMapper {
 public:
  explicit CountingMapper(std::vector<Device> d) : devices_(std::move(d)) {}
  mutable int calls = 0;
  std::string debug_text() const override { return "CountingMapper"; }
  Result<Tensor> map(Tensor input, std::size_t) const override { return input; }
  std::optional<Device> set_device(std::size_t, bool) const override { return std::nullopt; }
  std::optional<Device> device_for(std::size_t, bool) const override { return std::nullopt; }
  std::vector<Device> get_unique_devices() const override {
    ++calls;
    return devices_;
  }
  Result<Tensor> cast_nm_device(const Tensor& x, bool) const override { return x; }
  std::optional<Device> set_nm_device(bool) const override { return std::nullopt; }
  std::size_t num_device_mapping_layers() const override { return 0; }
  Result<DType> get_min_dtype(const DTypeRequest&) const override { return DType::F32; }

 private:
  std::vector<Device> devices_;
};

Tensor mask_tensor() { return unwrap(Tensor::zeros(Shape{2, 2}, DType::F32, kCpu)); }

TEST(DeviceMappedMask, NoMaskNeedsNoDevices) {
  CountingMapper mapper({kCpu});
  DeviceMappedMask m = unwrap(DeviceMappedMask::create(AttentionMask::none(), mapper));
  EXPECT_EQ(mapper.calls, 0);
  EXPECT_TRUE(m.get(kCpu).is_none());
  EXPECT_TRUE(m.get(Device::cuda()).is_none());
  DeviceMappedMask c = unwrap(DeviceMappedMask::create(AttentionMask::causal(), mapper));
  EXPECT_EQ(c.get(kCpu).kind(), AttentionMask::Kind::Causal);
}

TEST(DeviceMappedMask, OneCopyPerLocationAndNoCopyOnItsOwnDevice) {
  Tensor t = mask_tensor();
  CountingMapper repeats({kCpu, kCpu, kCpu});
  DeviceMappedMask m = unwrap(DeviceMappedMask::create(AttentionMask::custom(t), repeats));
  EXPECT_EQ(m.copies(), 1u);
  AttentionMask got = m.get(kCpu);
  ASSERT_NE(got.tensor(), nullptr);
  EXPECT_EQ(got.tensor()->id(), t.id());

  LayerDeviceMapper layers({kCpu, kCpu}, kCpu, {});
  DeviceMappedMask l = unwrap(DeviceMappedMask::create(AttentionMask::custom(t), layers));
  EXPECT_EQ(l.get(kCpu).tensor()->id(), t.id());
}

TEST(DeviceMappedMask, FromSingleKeepsTheTensorItself) {
  Tensor t = mask_tensor();
  DeviceMappedMask m = DeviceMappedMask::from_single(AttentionMask::custom(t));
  EXPECT_EQ(m.copies(), 1u);
  EXPECT_EQ(m.get(kCpu).tensor()->id(), t.id());
  EXPECT_TRUE(DeviceMappedMask::from_single(AttentionMask::none()).get(kCpu).is_none());
}

TEST(DeviceMappedMask, UnknownDeviceIsABrokenInvariant) {
  DeviceMappedMask m = DeviceMappedMask::from_single(AttentionMask::custom(mask_tensor()));
  try {
    (void)m.get(Device::cuda());
    FAIL() << "expected a panic";
  } catch (const tessra_core::Panic& p) {
    EXPECT_STREQ(p.what(), "DeviceMappedMask: device not in mapper's unique devices");
  }
}

TEST(DeviceMappedMask, MoveFailureIsReturned) {
  CountingMapper gpu({Device::cuda()});
  auto r = DeviceMappedMask::create(AttentionMask::custom(mask_tensor()), gpu);
  EXPECT_FALSE(r.has_value());
}

TEST(DeviceMappedMask, CausalStepMaskThroughTheMapper) {
  std::vector<std::size_t> offsets{2};
  SeqOffsetsPastLen cache(offsets);
  Tensor ids = unwrap(Tensor::zeros(Shape{1, 3}, DType::U32, kCpu));
  AttentionMask mask = unwrap(CausalMasker::make_causal_mask(ids, cache, DType::F32, std::nullopt));
  LayerDeviceMapper mapper({kCpu, kCpu, kCpu}, kCpu, {});
  DeviceMappedMask per_device = unwrap(DeviceMappedMask::create(mask, mapper));
  AttentionMask layer_mask = per_device.get(kCpu);
  ASSERT_NE(layer_mask.tensor(), nullptr);
  EXPECT_EQ(layer_mask.tensor()->dims(), (std::vector<std::size_t>{3, 5}));
}

}  // namespace
}  // namespace corrin_core
