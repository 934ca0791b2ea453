#include "device_map/device_map.h"

#include <algorithm>

namespace corrin_core {

using tessra_core::Error;

std::size_t AutoDeviceMapParams::max_seq_len() const {
  return std::visit([](const auto& v) { return v.max_seq_len; }, value);
}
std::size_t AutoDeviceMapParams::max_batch_size() const {
  return std::visit([](const auto& v) { return v.max_batch_size; }, value);
}

std::string to_string(const AutoDeviceMapParams& p) {
  if (const auto* t = std::get_if<AutoDeviceMapParams::Text>(&p.value))
    return "text[max_seq_len: " + std::to_string(t->max_seq_len) +
           ", max_batch_size: " + std::to_string(t->max_batch_size) + "]";
  const auto& m = std::get<AutoDeviceMapParams::Multimodal>(p.value);
  return "multimodal[max_seq_len: " + std::to_string(m.max_seq_len) +
         ", max_batch_size: " + std::to_string(m.max_batch_size) + ", max_image_shape: (" +
         std::to_string(m.max_image_shape.first) + ", " + std::to_string(m.max_image_shape.second) +
         "), max_num_images: " + std::to_string(m.max_num_images) + "]";
}

Result<std::vector<Device>> get_all_similar_devices(Device base) {
  if (base.is_metal())
    return tl::unexpected(Error::msg("Not compiled with metal features, but have a metal device."));
  // A CUDA device is always ordinal 0 here and no further one can be opened.
  return std::vector<Device>{base};
}

Result<std::unique_ptr<DeviceMapper>> layer_mapper(std::vector<Device> devices, Device nm_device) {
  std::vector<Device> all = devices;
  all.push_back(nm_device);
  CudaPeerAccess peer = CudaPeerAccess::from_devices(all);
  return std::unique_ptr<DeviceMapper>(
      std::make_unique<LayerDeviceMapper>(std::move(devices), nm_device, peer));
}

Result<void> log_layer_mapping_range(std::size_t first, std::size_t last, Device device,
                                     const MemoryQuery& memory) {
  MemoryUsage m = TRY(memory(device));
  constexpr uint64_t kGiB = 1073741824;
  uint64_t gb = (m.total + kGiB - 1) / kGiB;
  once_log_info("Layers " + std::to_string(first) + "-" + std::to_string(last) + ": " +
                device_pretty_repr(device) + " (" + std::to_string(gb) + " GB)");
  return {};
}

namespace {

Result<std::unique_ptr<DeviceMapper>> map_with_topology(const Topology& topo, Device main) {
  bool any = std::any_of(topo.layers.begin(), topo.layers.end(),
                         [](const auto& l) { return l.has_value(); });
  if (!any) return std::unique_ptr<DeviceMapper>(std::make_unique<DummyDeviceMapper>(main));
  std::vector<Device> list;
  list.reserve(topo.layers.size());
  for (const auto& item : topo.layers)
    list.push_back(item && item->device ? *item->device : main);
  log_info("Loading model according to the following repeating layer mappings based on topology:");
  for (std::size_t i = 0; i < list.size(); ++i)
    log_info("Layer " + std::to_string(i) + ": " + device_pretty_repr(list[i]));
  return layer_mapper(std::move(list), main);
}

Result<std::unique_ptr<DeviceMapper>> map_explicit(const DeviceMapMetadata& meta, std::size_t m,
                                                   Device main,
                                                   const MemoryQuery& memory) {
  if (!meta.device_layers)
    return std::unique_ptr<DeviceMapper>(std::make_unique<DummyDeviceMapper>(main));
  const auto& entries = *meta.device_layers;
  std::size_t device_count = 0;
  for (const auto& e : entries) device_count += e.layers;
  device_count = std::min(device_count, m);
  std::size_t host_count = meta.host_layers ? *meta.host_layers : m - device_count;
  if (host_count > m || device_count + host_count != m)
    return tl::unexpected(Error::msg(
        "Expected the total number of GPU (" + std::to_string(device_count) + ") and host layers (" +
        std::to_string(host_count) + ") to sum to the number of model hidden layers (" +
        std::to_string(m) + ")"));
  once_log_info("Model has " + std::to_string(m) + " repeating layers.");

  std::vector<Device> list;
  if (entries.size() == 1) {
    list.assign(device_count, main);
  } else {
    // Several entries on a graphics device would first read its random seed,
    // which no graphics backend of this build can give.
    if (main.is_cuda()) return tl::unexpected(Error::no_cuda_support());
    if (main.is_metal()) return tl::unexpected(Error::no_metal_support());
    for (const auto& e : entries) {
      // Checked before growing the list, so an absurd count allocates nothing.
      if (e.layers > m - list.size())
        return tl::unexpected(Error::msg("The device map places more repeating layers than the "
                                         "model has (" + std::to_string(m) + ")"));
      list.insert(list.end(), e.layers, Device::cpu());
    }
  }
  list.insert(list.end(), host_count, Device::cpu());
  if (list.size() != m)
    return tl::unexpected(Error::msg("The device map places " + std::to_string(list.size()) +
                                     " repeating layers but the model has " + std::to_string(m)));
  if (!list.empty()) {
    once_log_info("Loading model according to the following repeating layer mappings:");
    std::size_t run_start = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (!devices_match(list[i], list[run_start])) {
        TRY(log_layer_mapping_range(run_start, i - 1, list[run_start], memory));
        run_start = i;
      }
    }
    TRY(log_layer_mapping_range(run_start, list.size() - 1, list[run_start], memory));
  }
  return layer_mapper(std::move(list), main);
}

}  // namespace

Result<std::unique_ptr<DeviceMapper>> DeviceMapSetting::into_mapper(
    std::size_t model_layers, Device main_device, const Topology* topology,
    std::span<const Device> devices, const MemoryQuery& memory) const {
  if (std::holds_alternative<AutoDeviceMapParams>(value))
    return tl::unexpected(Error::msg(
        ".into_mapper does not work on Auto device map, convert it to a Map with "
        "DeviceMappedModelLoader::get_device_layers"));
  if (const auto* nccl = std::get_if<NcclNoComm>(&value)) {
    once_log_info("Loading model using a NCCL-parallelized pipeline.");
    return std::unique_ptr<DeviceMapper>(
        std::make_unique<NcclDeviceMapper>(nccl->nm_device, model_layers));
  }
  const auto& meta = std::get<DeviceMapMetadata>(value);
  if (topology) return map_with_topology(*topology, main_device);
  (void)devices;  // only graphics devices of other ordinals would be looked up there
  return map_explicit(meta, model_layers, main_device, memory);
}

}  // namespace corrin_core
