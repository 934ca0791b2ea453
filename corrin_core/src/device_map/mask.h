// The mask of one forward pass with one copy per device the mapper uses, made
// once before the layer loop so that no layer moves the mask itself.
#pragma once

#include <unordered_map>
#include <variant>

#include "device_map/mappers.h"
#include "layers/masker.h"

namespace corrin_core {

class DeviceMappedMask {
 public:
  // Copies a mask tensor to every unique device of the mapper (the copy on
  // the mask's own device is the mask itself). Fails with a failed move.
  [[nodiscard]] static Result<DeviceMappedMask> create(AttentionMask mask,
                                                       const DeviceMapper& mapper);
  // Keeps a mask tensor under its own device; cannot fail.
  static DeviceMappedMask from_single(AttentionMask mask);

  // The mask for a layer on `device`. Asking for a device the mapper does not
  // use is a broken program invariant and throws tessra_core::Panic.
  AttentionMask get(Device device) const;

  // Number of per-device copies (0 for the tensor-less forms).
  std::size_t copies() const { return per_device_.size(); }

 private:
  explicit DeviceMappedMask(AttentionMask::Kind kind) : kind_(kind) {}
  AttentionMask::Kind kind_;
  std::unordered_map<DeviceLocation, Tensor> per_device_;
};

}  // namespace corrin_core
