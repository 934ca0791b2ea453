#include "pipeline/loaders/auto_device_map.h"

#include <gtest/gtest.h>

#include "device_map/log_capture.h"
#include "device_map/unwrap.h"

namespace corrin_core {
namespace {

using testing::LogCapture;
using testing::unwrap;

constexpr uint64_t kMiB = 1048576, kGiB = 1073741824;

// Activations: 10 elements inside a layer, 25 outside (F32: 40 and 100 bytes).
// KV per layer at seq 4, batch 1: 4 x (2x3 + 2x3) x 4 = 192 bytes.
class FakeLoader final : public DeviceMappedSizeEstimates {
 public:
  std::optional<std::vector<NonMappedSubModel>> subs;
  Result<std::size_t> mapped_max_act_size_elems(std::string_view,
                                                const AutoDeviceMapParams&) const override {
    return std::size_t{10};
  }
  Result<std::size_t> non_mapped_max_act_size_elems(std::string_view,
                                                    const AutoDeviceMapParams&) const override {
    return std::size_t{25};
  }
  std::optional<std::vector<NonMappedSubModel>> non_mapped_sub_models() const override {
    return subs;
  }
  Result<KvCacheShape> model_config(std::string_view) const override { return KvCacheShape{2, 3, 3}; }
};

// Answers the CPU's available memory from a list, one entry per query.
MemoryQuery memory_sequence(std::vector<uint64_t> avail) {
  auto calls = std::make_shared<std::size_t>(0);
  return [avail, calls](Device) -> Result<MemoryUsage> {
    uint64_t a = avail[std::min(*calls, avail.size() - 1)];
    ++*calls;
    return MemoryUsage{64 * kGiB, a};
  };
}

AutoDeviceMapInputs inputs(const FakeLoader& loader, uint64_t layer_size, uint64_t non_mapped) {
  AutoDeviceMapInputs in;
  in.loader = &loader;
  in.config = "this is a dummy config!";
  in.num_layers = 4;
  in.layer_sizes_in_bytes.assign(4, layer_size);
  in.non_mapped_size_in_bytes = non_mapped;
  in.total_model_size_in_bytes = 4 * layer_size + non_mapped;
  in.devices = {Device::cpu()};
  in.dtype = DType::F32;
  in.params = AutoDeviceMapParams{AutoDeviceMapParams::Text{4, 1}};
  return in;
}

TEST(AutoDeviceMap, CpuOnlyModelThatFitsGivesAnEmptyMap) {
  FakeLoader loader;
  LogCapture log;
  DeviceMapMetadata m = unwrap(get_device_layers(inputs(loader, 1000, 500), memory_sequence({kMiB})));
  ASSERT_TRUE(m.device_layers.has_value());
  EXPECT_TRUE(m.device_layers->empty());
  EXPECT_FALSE(m.host_layers.has_value());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "info Using automatic device mapping parameters: text[max_seq_len: 4, "
                             "max_batch_size: 1]."});
}

TEST(AutoDeviceMap, ThenEveryLayerLandsOnTheCpu) {
  FakeLoader loader;
  AutoDeviceMapInputs in = inputs(loader, 1000, 500);
  in.params = AutoDeviceMapParams{AutoDeviceMapParams::Text{4096, 1}};
  DeviceMapMetadata m = unwrap(get_device_layers(in));
  std::vector<Device> devices{Device::cpu()};
  auto mapper = unwrap(DeviceMapSetting{m}.into_mapper(28, Device::cpu(), nullptr, devices));
  ASSERT_EQ(mapper->num_device_mapping_layers(), 28u);
  for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(mapper->device_for(i, false), Device::cpu());
  EXPECT_EQ(mapper->get_unique_devices(), std::vector<Device>{Device::cpu()});
}

TEST(AutoDeviceMap, FallbackCpuEntryTakesTheRest) {
  // First entry: 3000 bytes hold two layers (600 + 2 x 1192); the fallback,
  // judged by the first-device rule again, takes the other two.
  FakeLoader loader;
  LogCapture log;
  DeviceMapMetadata m =
      unwrap(get_device_layers(inputs(loader, 1000, 500), memory_sequence({3000, kMiB})));
  EXPECT_TRUE(m.device_layers->empty());
  for (const auto& l : log.lines()) EXPECT_EQ(l.rfind("warning", 0), std::string::npos) << l;
}

TEST(AutoDeviceMap, NothingFitsOnTheFirstEntryThenTheDevicesRunOut) {
  FakeLoader loader;
  LogCapture log;
  auto r = get_device_layers(inputs(loader, kGiB, 512 * kMiB), memory_sequence({kGiB, 2 * kGiB}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "This model does not fit on the devices [\"cpu (avail: 1024MB)\", \"cpu (avail: "
            "2048MB)\"], and exceeds total capacity by 3584MB. Auto device mapping params: "
            "text[max_seq_len: 4, max_batch_size: 1]");
  EXPECT_TRUE(log.has("warning Device cpu can fit 0 layers. Consider reducing auto map params from "
                      "current: text[max_seq_len: 4, max_batch_size: 1] (ex. reducing max seq len "
                      "or max num images)"));
}

TEST(AutoDeviceMap, ZeroSizedModelPlacesNothing) {
  FakeLoader loader;
  AutoDeviceMapInputs in = inputs(loader, 0, 0);
  DeviceMapMetadata m = unwrap(get_device_layers(in, memory_sequence({0})));
  EXPECT_TRUE(m.device_layers->empty());
}

TEST(AutoDeviceMap, SubModelsAreNamed) {
  FakeLoader loader;
  loader.subs = std::vector<NonMappedSubModel>{NonMappedSubModel::Vision, NonMappedSubModel::Audio};
  {
    LogCapture log;
    (void)get_device_layers(inputs(loader, 10, 10), memory_sequence({kMiB}));
    EXPECT_TRUE(log.has("info The following sub-models will not be device mapped and will be "
                        "loaded on cpu: vision, audio"));
  }
  loader.subs = std::vector<NonMappedSubModel>{};
  LogCapture log;
  (void)get_device_layers(inputs(loader, 10, 10), memory_sequence({kMiB}));
  EXPECT_TRUE(log.has("info The following sub-models will not be device mapped and will be "
                      "loaded on cpu: "));
}

TEST(AutoDeviceMap, MemoryQueryErrorsAreReturned) {
  FakeLoader loader;
  AutoDeviceMapInputs in = inputs(loader, 10, 10);
  in.devices = {Device::cuda()};
  auto r = get_device_layers(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Cannot query memory for CUDA device");
}

}  // namespace
}  // namespace corrin_core
