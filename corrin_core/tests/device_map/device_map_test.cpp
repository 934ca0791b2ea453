#include "device_map/device_map.h"

#include <gtest/gtest.h>

#include "device_map/log_capture.h"
#include "device_map/unwrap.h"

namespace corrin_core {
namespace {

using testing::LogCapture;
using testing::unwrap;
using tessra_core::Shape;

const Device kCpu = Device::cpu();

// A fixed machine: 16 GiB + 1 byte total, so the range line rounds up to 17.
Result<MemoryUsage> fake_memory(Device d) {
  if (!d.is_cpu()) return query_memory(d);
  return MemoryUsage{(uint64_t{16} << 30) + 1, uint64_t{8} << 30};
}

std::unique_ptr<DeviceMapper> mapper_for(const DeviceMapSetting& s, std::size_t layers,
                                         const Topology* topo = nullptr) {
  std::vector<Device> devices = unwrap(get_all_similar_devices(kCpu));
  return unwrap(s.into_mapper(layers, kCpu, topo, devices, fake_memory));
}

DeviceMapSetting explicit_map(std::optional<std::vector<DeviceLayerMapMetadata>> layers,
                              std::optional<std::size_t> host = std::nullopt) {
  return DeviceMapSetting{DeviceMapMetadata{std::move(layers), host}};
}

TEST(DeviceMapSettings, AutoParamsPrintTheirTextForm) {
  EXPECT_EQ(to_string(AutoDeviceMapParams{AutoDeviceMapParams::Text{4096, 1}}),
            "text[max_seq_len: 4096, max_batch_size: 1]");
  EXPECT_EQ(to_string(AutoDeviceMapParams{AutoDeviceMapParams::Multimodal{1024, 2, {336, 448}, 3}}),
            "multimodal[max_seq_len: 1024, max_batch_size: 2, max_image_shape: (336, 448), "
            "max_num_images: 3]");
}

TEST(DeviceMapSettings, AutoCannotBecomeAMapperDirectly) {
  for (AutoDeviceMapParams p : {AutoDeviceMapParams{AutoDeviceMapParams::Text{}},
                                AutoDeviceMapParams{AutoDeviceMapParams::Multimodal{}}}) {
    DeviceMapSetting s{p};
    std::vector<Device> devices{kCpu};
    auto r = s.into_mapper(4, kCpu, nullptr, devices, fake_memory);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              ".into_mapper does not work on Auto device map, convert it to a Map with "
              "DeviceMappedModelLoader::get_device_layers");
  }
}

TEST(DeviceMapSettings, AbsentDeviceLayersGiveTheDummyMapper) {
  LogCapture log;
  auto m = mapper_for(explicit_map(std::nullopt, 99), 28);
  EXPECT_EQ(m->debug_text(), "DummyDeviceMapper { nm_device: Cpu }");
  EXPECT_TRUE(log.lines().empty());
}

TEST(DeviceMapSettings, EmptyMapPutsEveryLayerOnTheCpuAndLogsOnce) {
  LogCapture log;
  auto m = mapper_for(explicit_map(std::vector<DeviceLayerMapMetadata>{}), 3);
  EXPECT_EQ(m->debug_text(),
            "LayerDeviceMapper { mappings: [Cpu, Cpu, Cpu], nm_device: Cpu, cuda_peer_access: "
            "CudaPeerAccess }");
  EXPECT_EQ(m->num_device_mapping_layers(), 3u);
  EXPECT_EQ(m->get_unique_devices(), std::vector<Device>{kCpu});
  // The header is shared with other maps, so it may already have been logged
  // by an earlier test of this process.
  EXPECT_TRUE(log.has("info Model has 3 repeating layers."));
  EXPECT_TRUE(log.has("info Layers 0-2: cpu (17 GB)"));
  std::size_t logged = log.lines().size();
  auto again = mapper_for(explicit_map(std::vector<DeviceLayerMapMetadata>{}), 3);
  EXPECT_EQ(log.lines().size(), logged);  // identical texts are logged once per process
}

TEST(DeviceMapSettings, ZeroLayersLogNoMappings) {
  LogCapture log;
  auto m = mapper_for(explicit_map(std::vector<DeviceLayerMapMetadata>{}), 0);
  EXPECT_EQ(m->num_device_mapping_layers(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info Model has 0 repeating layers."});
}

TEST(DeviceMapSettings, OneEntryIgnoresItsOrdinalAndIsCapped) {
  auto m = mapper_for(explicit_map(std::vector<DeviceLayerMapMetadata>{{3, 40}}), 28);
  EXPECT_EQ(m->num_device_mapping_layers(), 28u);
  EXPECT_EQ(m->device_for(27, false), kCpu);
}

TEST(DeviceMapSettings, CountsThatDoNotAddUpAreRefused) {
  std::vector<Device> devices{kCpu};
  auto r = explicit_map(std::vector<DeviceLayerMapMetadata>{{0, 12}, {1, 8}}, 5)
               .into_mapper(28, kCpu, nullptr, devices, fake_memory);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Expected the total number of GPU (20) and host layers (5) to sum to the number of "
            "model hidden layers (28)");
  // Several entries adding up past the model: refused, not built.
  auto over = explicit_map(std::vector<DeviceLayerMapMetadata>{{0, 20}, {1, 20}}, 0)
                  .into_mapper(28, kCpu, nullptr, devices, fake_memory);
  EXPECT_FALSE(over.has_value());
  auto huge = explicit_map(std::vector<DeviceLayerMapMetadata>{{0, 2}, {1, SIZE_MAX}}, 0)
                  .into_mapper(4, kCpu, nullptr, devices, fake_memory);
  EXPECT_FALSE(huge.has_value());
  auto several = explicit_map(std::vector<DeviceLayerMapMetadata>{{0, 2}, {1, 1}}, 1)
                     .into_mapper(4, kCpu, nullptr, devices, fake_memory);
  ASSERT_TRUE(several.has_value());
  EXPECT_EQ((*several)->num_device_mapping_layers(), 4u);
}

TEST(DeviceMapSettings, TopologyPlacesLayersAndLogsEachOne) {
  Topology empty = unwrap(Topology::from_str("/mlp/: {isq: q4k}\n"));
  EXPECT_EQ(mapper_for(explicit_map(std::nullopt), 4, &empty)->debug_text(),
            "DummyDeviceMapper { nm_device: Cpu }");
  Topology t = unwrap(Topology::from_str("0-2: {device: cpu}\n3: {isq: q8_0}\n"));
  LogCapture log;
  auto m = mapper_for(explicit_map(std::vector<DeviceLayerMapMetadata>{{0, 1}}), 8, &t);
  EXPECT_EQ(m->num_device_mapping_layers(), 4u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "info Loading model according to the following repeating layer mappings based on topology:");
  EXPECT_EQ(lines[1], "info Layer 0: cpu");
  EXPECT_EQ(lines[4], "info Layer 3: cpu");
}

TEST(Mappers, LayerMapperOperations) {
  LayerDeviceMapper m({kCpu, kCpu}, kCpu, {});
  EXPECT_EQ(m.device_for(5, true), kCpu);
  EXPECT_EQ(m.device_for(5, false), std::nullopt);
  EXPECT_EQ(m.device_for(1, false), kCpu);
  EXPECT_EQ(m.set_device(0, true), std::nullopt);
  EXPECT_EQ(m.set_device(9, false), kCpu);  // past the list: the non-mapped device
  EXPECT_EQ(m.set_nm_device(true), std::nullopt);
  Tensor x = unwrap(Tensor::zeros(Shape{2}, DType::F32, kCpu));
  EXPECT_EQ(unwrap(m.map(x, 7)).id(), x.id());
  EXPECT_EQ(unwrap(m.cast_nm_device(x, true)).id(), x.id());
  std::size_t seen = 0;
  DType dt = unwrap(m.get_min_dtype([&](std::span<const Device> d) -> Result<DType> {
    seen = d.size();
    return DType::BF16;
  }));
  EXPECT_EQ(dt, DType::BF16);
  EXPECT_EQ(seen, 2u);  // every entry, repeats included
  auto failing = m.get_min_dtype([](std::span<const Device>) -> Result<DType> {
    return tl::unexpected(tessra_core::Error::msg("no type"));
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "no type");
}

TEST(Mappers, DummyAndNcclKeepEverythingOnOneDevice) {
  DummyDeviceMapper d(kCpu);
  EXPECT_EQ(d.num_device_mapping_layers(), 1u);
  EXPECT_EQ(d.set_device(3, true), kCpu);
  NcclDeviceMapper n(kCpu, 12);
  EXPECT_EQ(n.num_device_mapping_layers(), 12u);
  EXPECT_EQ(n.debug_text(), "NcclDeviceMapper { nm_device: Cpu, model_layers: 12, comm: None }");
  auto m = mapper_for(DeviceMapSetting{NcclNoComm{kCpu}}, 12);
  EXPECT_EQ(m->debug_text(), n.debug_text());
}

TEST(SimilarDevices, CpuAloneAndMetalRefused) {
  EXPECT_EQ(unwrap(get_all_similar_devices(kCpu)), std::vector<Device>{kCpu});
  auto metal = get_all_similar_devices(Device::metal());
  ASSERT_FALSE(metal.has_value());
  EXPECT_EQ(metal.error().message(), "Not compiled with metal features, but have a metal device.");
}

TEST(MemoryQuery, CpuFiguresAndGraphicsKindsFail) {
  MemoryUsage m = unwrap(query_memory(kCpu));
  EXPECT_GT(m.total, 0u);
  EXPECT_LE(m.available, m.total);
  EXPECT_EQ(query_memory(Device::cuda()).error().message(), "Cannot query memory for CUDA device");
  EXPECT_EQ(query_memory(Device::metal()).error().message(), "Cannot query memory for Metal device");
}

}  // namespace
}  // namespace corrin_core
