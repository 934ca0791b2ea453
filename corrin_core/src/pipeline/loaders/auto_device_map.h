// Automatic device mapping: how many whole repeating layers go on each device,
// from weight, activation and key-value cache sizes and each device's free
// memory. Devices are filled in list order; the CPU stands last as fallback
// and is never listed (into_mapper places the remainder there).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_map/device_map.h"
#include "paged_attention/config.h"
#include "pipeline/loaders/auto_device_map_params.h"

namespace corrin_core {

// Image or audio towers kept off the mapping.
enum class NonMappedSubModel { Vision, Audio };
std::string_view to_string(NonMappedSubModel m);  // "vision", "audio"

struct PagedKvSettings;

// The size estimates a model family gives for automatic mapping: the part of
// DeviceMappedModelLoader (loaders/device_mapped_model_loader.h) used here.
class DeviceMappedSizeEstimates {
 public:
  virtual ~DeviceMappedSizeEstimates() = default;
  // Elements of the largest activation inside one repeating layer / outside them.
  [[nodiscard]] virtual Result<std::size_t> mapped_max_act_size_elems(
      std::string_view config, const AutoDeviceMapParams& params) const = 0;
  [[nodiscard]] virtual Result<std::size_t> non_mapped_max_act_size_elems(
      std::string_view config, const AutoDeviceMapParams& params) const = 0;
  // Towers kept whole on the first device; none unless a family has them.
  virtual std::optional<std::vector<NonMappedSubModel>> non_mapped_sub_models() const {
    return std::nullopt;
  }
  // The model's shape; its key/value heads and head sizes size the cache.
  [[nodiscard]] virtual Result<std::shared_ptr<const ModelConfigLike>> model_config(
      std::string_view config) const = 0;
};

struct AutoDeviceMapInputs {
  const DeviceMappedSizeEstimates* loader = nullptr;
  std::string config;
  std::size_t num_layers = 0;
  std::vector<std::size_t> layer_sizes_in_bytes;  // one per repeating layer
  std::size_t non_mapped_size_in_bytes = 0;
  std::size_t total_model_size_in_bytes = 0;
  std::vector<Device> devices;
  DType dtype = DType::F32;
  AutoDeviceMapParams params;
  // The load's paged-attention request, borrowed; absent without paged
  // attention. With it a layer's cache is sized as the paged cache will be,
  // and a placement that puts layers on the CPU is redone without it. Needs
  // at least one device and an element type with a non-zero size.
  const PagedKvSettings* paged_attn_config = nullptr;
};

// An explicit map whose device_layers is present (possibly empty) and whose
// host_layers is absent, or "This model does not fit on the devices ..." when
// the devices run out.
[[nodiscard]] Result<DeviceMapMetadata> get_device_layers(const AutoDeviceMapInputs& in,
                                                          const MemoryQuery& memory = query_memory);

}  // namespace corrin_core
