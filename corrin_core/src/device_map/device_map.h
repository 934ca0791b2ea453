// Device-map settings: how a model's repeating layers are to be placed, and
// their conversion into a mapper.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "device_map/mappers.h"
#include "pipeline/loaders/auto_device_map_params.h"
#include "topology/topology.h"

namespace corrin_core {

struct DeviceLayerMapMetadata {
  std::size_t ordinal = 0;
  std::size_t layers = 0;
  friend bool operator==(const DeviceLayerMapMetadata&, const DeviceLayerMapMetadata&) = default;
};

struct DeviceMapMetadata {
  // Absent: no mapping at all, everything on the loading device.
  std::optional<std::vector<DeviceLayerMapMetadata>> device_layers;
  // Absent: the layers the device entries leave.
  std::optional<std::size_t> host_layers;
  friend bool operator==(const DeviceMapMetadata&, const DeviceMapMetadata&) = default;
};

// A pipeline-parallel load without a shared communicator.
struct NcclNoComm {
  Device nm_device;
};

struct DeviceMapSetting {
  std::variant<DeviceMapMetadata, AutoDeviceMapParams, NcclNoComm> value;

  // Fails for Auto (convert it with get_device_layers first). Logs the chosen
  // placement; the range lines name each device's total memory, read through
  // `memory`.
  [[nodiscard]] Result<std::unique_ptr<DeviceMapper>> into_mapper(
      std::size_t model_layers, Device main_device, const Topology* topology,
      std::span<const Device> devices, const MemoryQuery& memory = query_memory) const;
};

// The devices of the same kind as `base`: the CPU alone for the CPU.
[[nodiscard]] Result<std::vector<Device>> get_all_similar_devices(Device base);

// A LayerDeviceMapper over `devices` with `nm_device` for the rest.
[[nodiscard]] Result<std::unique_ptr<DeviceMapper>> layer_mapper(std::vector<Device> devices,
                                                                 Device nm_device);

// Logs once "Layers {first}-{last}: {device} ({total} GB)".
[[nodiscard]] Result<void> log_layer_mapping_range(std::size_t first, std::size_t last,
                                                   Device device, const MemoryQuery& memory);

}  // namespace corrin_core
