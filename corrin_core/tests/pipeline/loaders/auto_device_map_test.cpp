#include "pipeline/loaders/auto_device_map.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "paged_attention/cache_engine.h"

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
  ModelConfigMetadata shape{.max_seq_len = 4096, .num_layers = 4, .hidden_size = 12,
                            .num_kv_heads = 2, .num_attn_heads = 4, .sliding_window = {},
                            .k_head_dim = 3, .v_head_dim = 3};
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
  Result<std::shared_ptr<const ModelConfigLike>> model_config(std::string_view) const override {
    return shape.as_config();
  }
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


// Paged attention. The cache is sized for a model with 2 key/value heads of 8
// (F32, 4 layers): a budget of M MB gives M x 64 blocks of 32 positions, so
// M/4 MiB per layer. The CPU's and the graphics device's memory are fixed.
struct PagedCase {
  const char* name;
  std::vector<Device> devices;
  uint64_t cpu_avail;
  uint64_t gpu_avail;
  uint64_t layer_size;
  uint64_t non_mapped;
  std::size_t max_seq_len;
  KvMemoryTarget target;
  std::optional<std::size_t> block_size;
  DType dtype;
  // The expected map's (ordinal, layers) entries, or the expected error.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> layers;
  std::string error;
  // Placements logged: 0 when sizing the paged cache fails, 2 when the first
  // placement is redone without paged attention.
  int runs;
};
void PrintTo(const PagedCase& c, std::ostream* os) { *os << c.name; }

class PagedAutoDeviceMap : public ::testing::TestWithParam<PagedCase> {};

TEST_P(PagedAutoDeviceMap, Places) {
  const PagedCase& c = GetParam();
  FakeLoader loader;
  loader.shape.k_head_dim = 8;
  loader.shape.v_head_dim = 8;
  AutoDeviceMapInputs in = inputs(loader, c.layer_size, c.non_mapped);
  in.devices = c.devices;
  in.dtype = c.dtype;
  in.params = AutoDeviceMapParams{AutoDeviceMapParams::Text{c.max_seq_len, 1}};
  PagedKvSettings paged{c.block_size, c.target, KvElementChoice::Auto};
  in.paged_attn_config = &paged;
  MemoryQuery memory = [&c](Device d) -> Result<MemoryUsage> {
    return MemoryUsage{64 * kGiB, d.is_cpu() ? c.cpu_avail : c.gpu_avail};
  };

  LogCapture log;
  auto r = get_device_layers(in, memory);
  if (c.layers) {
    DeviceMapMetadata m = unwrap(std::move(r));
    ASSERT_TRUE(m.device_layers.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& l : *m.device_layers) got.emplace_back(l.ordinal, l.layers);
    EXPECT_EQ(got, *c.layers);
    EXPECT_FALSE(m.host_layers.has_value());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("info Using automatic device mapping parameters");
                          }),
            c.runs);
}

using Layers = std::vector<std::pair<std::size_t, std::size_t>>;
const std::vector<Device> kCpu{Device::cpu()};
const std::vector<Device> kGpu{Device::cuda()};
const KvMemoryTarget kOneMb{KvMemoryTarget::Megabytes{1}};

INSTANTIATE_TEST_SUITE_P(
    Cases, PagedAutoDeviceMap,
    ::testing::Values(
        PagedCase{"CpuPlacementIsRedoneWithoutPagedAttention", kCpu, 64 * kMiB, 0, 1000, 500, 4,
                  kOneMb, {}, DType::F32, Layers{}, "", 2},
        // The paged cache fits, the unpaged one at this length does not: the
        // second placement's answer is the one given.
        PagedCase{"TheSecondPlacementDecides", kCpu, 64 * kMiB, 0, 1000, 500, 1 << 20, kOneMb, {},
                  DType::F32, std::nullopt,
                  "This model does not fit on the devices [\"cpu (avail: 64MB)\", \"cpu (avail: "
                  "64MB)\"], and exceeds total capacity by 0MB. Auto device mapping params: "
                  "text[max_seq_len: 1048576, max_batch_size: 1]",
                  2},
        // 12 MiB of cache per layer leaves room for one 30 MiB layer per
        // entry; without paged attention all four would fit.
        PagedCase{"OutOfDevicesFailsWithoutASecondPlacement", kCpu, 64 * kMiB, 0, 30 * kMiB, 500,
                  4, KvMemoryTarget{KvMemoryTarget::Megabytes{48}}, {}, DType::F32, std::nullopt,
                  "This model does not fit on the devices [\"cpu (avail: 64MB)\", \"cpu (avail: "
                  "64MB)\"], and exceeds total capacity by 59MB. Auto device mapping params: "
                  "text[max_seq_len: 4, max_batch_size: 1]",
                  1},
        PagedCase{"ZeroSizedModelSkipsPlacementAndTheRedo", kCpu, 64 * kMiB, 0, 0, 0, 4, kOneMb,
                  {}, DType::F32, Layers{}, "", 1},
        PagedCase{"GraphicsDeviceTakingEverythingIsKept", kGpu, 64 * kMiB, kGiB, 1000, 500, 4,
                  kOneMb, {}, DType::F32, Layers{{0, 4}}, "", 1},
        // 100 MiB of cache per layer on the 512 MiB left after headroom: three
        // layers there, one on the CPU; redone, all four fit.
        PagedCase{"SpillToTheCpuIsRedone", kGpu, kGiB, kGiB, 30 * kMiB, 500, 4,
                  KvMemoryTarget{KvMemoryTarget::Megabytes{400}}, 16, DType::F32, Layers{{0, 4}},
                  "", 2},
        // 1000 MB is capped to the 63 MB the CPU has after the activation.
        PagedCase{"MegabyteTargetIsCappedByTheFirstDevice", kCpu, 64 * kMiB, 0, 1000, 500, 4,
                  KvMemoryTarget{KvMemoryTarget::Megabytes{1000}}, {}, DType::F32, Layers{}, "",
                  2},
        PagedCase{"BestEffortKeepsItsMinimum", kCpu, 64 * kMiB, 0, 1000, 500, 4,
                  KvMemoryTarget{KvMemoryTarget::BestEffort{1000, 100}}, {}, DType::F32,
                  std::nullopt,
                  "Best-effort PagedAttention KV cache target 63 MB is below the required minimum "
                  "100 MB.",
                  0},
        // Half of 64 MiB less a 32 MiB model leaves nothing for the cache.
        PagedCase{"UtilizationLeavesRoomForTheModel", kCpu, 64 * kMiB, 0, 8 * kMiB, 500, 4,
                  KvMemoryTarget{KvMemoryTarget::Utilization{0.5f}}, {}, DType::F32, std::nullopt,
                  "Num GPU blocks is 0. This means there is not enough memory. Either reduce the "
                  "memory amount/utilization/context size or disable PagedAttention.",
                  0},
        PagedCase{"BadBlockSize", kCpu, 64 * kMiB, 0, 1000, 500, 4, kOneMb, 12, DType::F32,
                  std::nullopt, "Block size must be in [8, 16, 32], got 12", 0},
        PagedCase{"NoDevices", {}, 64 * kMiB, 0, 1000, 500, 4, kOneMb, {}, DType::F32,
                  std::nullopt,
                  "Automatic device mapping with PagedAttention needs at least one device", 0},
        PagedCase{"ElementTypeWithoutASize", kCpu, 64 * kMiB, 0, 1000, 500, 4, kOneMb, {},
                  DType::F4, std::nullopt,
                  "Automatic device mapping with PagedAttention needs an element type with a "
                  "size, got F4",
                  0}),
    [](const ::testing::TestParamInfo<PagedCase>& i) { return std::string(i.param.name); });

// Keys are counted in 16-byte packs: with F32 a key head of 6 or 7 counts as
// 4. On the 512 MiB a graphics device keeps, a 400 MB budget then costs 75 MiB
// per layer and four 45 MiB layers fit at once; with heads of 8 (100 MiB per
// layer) only three do, the fourth goes to the CPU and the placement is redone.
TEST(PagedAutoDeviceMapKeys, KeyHeadSizeIsRoundedDownToWholePacks) {
  for (auto [k_head_dim, runs] : {std::pair{6, 1}, std::pair{7, 1}, std::pair{8, 2}}) {
    SCOPED_TRACE(k_head_dim);
    FakeLoader loader;
    loader.shape.k_head_dim = k_head_dim;
    loader.shape.v_head_dim = 8;
    AutoDeviceMapInputs in = inputs(loader, 45 * kMiB, 500);
    in.devices = kGpu;
    PagedKvSettings paged{std::nullopt, KvMemoryTarget{KvMemoryTarget::Megabytes{400}},
                          KvElementChoice::Auto};
    in.paged_attn_config = &paged;
    MemoryQuery memory = [](Device) -> Result<MemoryUsage> { return MemoryUsage{64 * kGiB, kGiB}; };
    LogCapture log;
    DeviceMapMetadata m = unwrap(get_device_layers(in, memory));
    ASSERT_EQ(m.device_layers->size(), 1u);
    EXPECT_EQ((*m.device_layers)[0].layers, 4u);
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.starts_with("info Using automatic device mapping parameters");
                            }),
              runs);
  }
}

}  // namespace
}  // namespace corrin_core
