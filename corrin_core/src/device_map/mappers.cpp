#include "device_map/mappers.h"

namespace corrin_core {
namespace {

using tessra_core::Error;

Result<DType> min_dtype_over(const DTypeRequest& request, std::span<const Device> devices) {
  auto r = request(devices);
  if (!r) return tl::unexpected(Error::msg(r.error().message()));
  return *r;
}

Result<Tensor> cast_nm(const Tensor& x, bool isq, Device nm) {
  return x.to_device(isq ? Device::cpu() : nm);
}

}  // namespace

// ---- DummyDeviceMapper ----

std::string DummyDeviceMapper::debug_text() const {
  return "DummyDeviceMapper { nm_device: " + tessra_core::to_string(nm_device_) + " }";
}
std::optional<Device> DummyDeviceMapper::set_device(std::size_t, bool isq) const {
  return isq ? Device::cpu() : nm_device_;
}
Result<Tensor> DummyDeviceMapper::cast_nm_device(const Tensor& x, bool isq) const {
  return cast_nm(x, isq, nm_device_);
}
std::optional<Device> DummyDeviceMapper::set_nm_device(bool isq) const {
  return isq ? Device::cpu() : nm_device_;
}
Result<DType> DummyDeviceMapper::get_min_dtype(const DTypeRequest& request) const {
  Device d[] = {nm_device_};
  return min_dtype_over(request, d);
}

// ---- LayerDeviceMapper ----

std::string LayerDeviceMapper::debug_text() const {
  std::string s = "LayerDeviceMapper { mappings: [";
  for (std::size_t i = 0; i < mappings_.size(); ++i) {
    if (i) s += ", ";
    s += tessra_core::to_string(mappings_[i]);
  }
  s += "], nm_device: " + tessra_core::to_string(nm_device_) +
       ", cuda_peer_access: CudaPeerAccess }";
  return s;
}
Result<Tensor> LayerDeviceMapper::map(Tensor input, std::size_t layer) const {
  return input.to_device(layer < mappings_.size() ? mappings_[layer] : nm_device_);
}
std::optional<Device> LayerDeviceMapper::set_device(std::size_t layer, bool isq) const {
  if (isq) return std::nullopt;
  return layer < mappings_.size() ? mappings_[layer] : nm_device_;
}
std::optional<Device> LayerDeviceMapper::device_for(std::size_t layer, bool isq) const {
  if (isq) return nm_device_;
  if (layer >= mappings_.size()) return std::nullopt;
  return mappings_[layer];
}
std::vector<Device> LayerDeviceMapper::get_unique_devices() const {
  std::vector<Device> out;
  for (Device d : mappings_) {
    bool seen = false;
    for (Device o : out) seen = seen || devices_match(o, d);
    if (!seen) out.push_back(d);
  }
  return out;
}
Result<Tensor> LayerDeviceMapper::cast_nm_device(const Tensor& x, bool isq) const {
  return cast_nm(x, isq, nm_device_);
}
std::optional<Device> LayerDeviceMapper::set_nm_device(bool isq) const {
  if (isq) return std::nullopt;
  return nm_device_;
}
Result<DType> LayerDeviceMapper::get_min_dtype(const DTypeRequest& request) const {
  return min_dtype_over(request, mappings_);
}

// ---- NcclDeviceMapper ----

std::string NcclDeviceMapper::debug_text() const {
  return "NcclDeviceMapper { nm_device: " + tessra_core::to_string(nm_device_) +
         ", model_layers: " + std::to_string(model_layers_) + ", comm: None }";
}
std::optional<Device> NcclDeviceMapper::set_device(std::size_t, bool isq) const {
  return isq ? Device::cpu() : nm_device_;
}
Result<Tensor> NcclDeviceMapper::cast_nm_device(const Tensor& x, bool isq) const {
  return cast_nm(x, isq, nm_device_);
}
std::optional<Device> NcclDeviceMapper::set_nm_device(bool isq) const {
  return isq ? Device::cpu() : nm_device_;
}
Result<DType> NcclDeviceMapper::get_min_dtype(const DTypeRequest& request) const {
  Device d[] = {nm_device_};
  return min_dtype_over(request, d);
}

}  // namespace corrin_core
