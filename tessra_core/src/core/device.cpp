#include "tessra_core/device.h"

namespace tessra_core {
namespace {

const char* gpu_name(DeviceLocation::Kind k) { return k == DeviceLocation::Kind::Cuda ? "Cuda" : "Metal"; }

}  // namespace

std::string to_string(Device d) {
  switch (d.kind()) {
    case Device::Kind::Cpu: return "Cpu";
    case Device::Kind::Cuda: return "Cuda(CudaDevice)";
    case Device::Kind::Metal: return "Metal(MetalDevice)";
  }
  return "Cpu";
}

std::string to_string(const DeviceLocation& l) {
  if (l.kind == DeviceLocation::Kind::Cpu) return "Cpu";
  return std::string(gpu_name(l.kind)) + " { gpu_id: " + std::to_string(l.gpu_id) + " }";
}

std::string to_string(const MetalError& e) { return e.message; }


}  // namespace tessra_core
