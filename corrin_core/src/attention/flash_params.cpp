#include "attention/flash_params.h"

namespace corrin_core::attention {

tessra_core::DeviceLocation device_location(tessra_core::Device d) {
  if (d.is_cuda()) return tessra_core::DeviceLocation::cuda(0);
  if (d.is_metal()) return tessra_core::DeviceLocation::metal(0);
  return tessra_core::DeviceLocation::cpu();
}

}  // namespace corrin_core::attention
