#include "device_map/mask.h"

#include "tessra_core/result.h"

namespace corrin_core {

Result<DeviceMappedMask> DeviceMappedMask::create(AttentionMask mask, const DeviceMapper& mapper) {
  if (mask.kind() != AttentionMask::Kind::Custom) return DeviceMappedMask(mask.kind());
  DeviceMappedMask out(AttentionMask::Kind::Custom);
  for (Device d : mapper.get_unique_devices()) {
    DeviceLocation loc = location_of(d);
    if (out.per_device_.contains(loc)) continue;
    Tensor copy = TRY(mask.tensor()->to_device(d));
    out.per_device_.emplace(loc, std::move(copy));
  }
  return out;
}

DeviceMappedMask DeviceMappedMask::from_single(AttentionMask mask) {
  DeviceMappedMask out(mask.kind());
  if (const Tensor* t = mask.tensor()) out.per_device_.emplace(location_of(t->device()), *t);
  return out;
}

AttentionMask DeviceMappedMask::get(Device device) const {
  switch (kind_) {
    case AttentionMask::Kind::None: return AttentionMask::none();
    case AttentionMask::Kind::Causal: return AttentionMask::causal();
    case AttentionMask::Kind::Custom: break;
  }
  auto it = per_device_.find(location_of(device));
  if (it == per_device_.end())
    throw tessra_core::Panic("DeviceMappedMask: device not in mapper's unique devices");
  return AttentionMask::custom(it->second);
}

}  // namespace corrin_core
