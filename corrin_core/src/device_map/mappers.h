// The layer-to-device mappers that model constructors and forward passes
// consult. Immutable once built; safe to read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_map/device_util.h"
#include "tessra_core/dtype.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

using tessra_core::DType;
using tessra_core::Tensor;

// A loader's element-type request, resolved over a list of devices.
using DTypeRequest = std::function<Result<DType>(std::span<const Device>)>;

class DeviceMapper {
 public:
  virtual ~DeviceMapper() = default;
  // Type name and fields in declaration order.
  virtual std::string debug_text() const = 0;
  // Moves a layer's input to where the layer runs.
  [[nodiscard]] virtual Result<Tensor> map(Tensor input, std::size_t layer) const = 0;
  // The device a layer's weight builder is set to; none leaves it unchanged.
  virtual std::optional<Device> set_device(std::size_t layer, bool loading_isq) const = 0;
  virtual std::optional<Device> device_for(std::size_t layer, bool loading_isq) const = 0;
  virtual std::vector<Device> get_unique_devices() const = 0;
  [[nodiscard]] virtual Result<Tensor> cast_nm_device(const Tensor& x, bool loading_isq) const = 0;
  // The device of the non-mapped weights' builder; none leaves it unchanged.
  virtual std::optional<Device> set_nm_device(bool loading_isq) const = 0;
  virtual std::size_t num_device_mapping_layers() const = 0;
  [[nodiscard]] virtual Result<DType> get_min_dtype(const DTypeRequest& request) const = 0;
};

// Peer access between graphics devices: nothing to record on a CPU-only build.
struct CudaPeerAccess {
  static CudaPeerAccess from_devices(std::span<const Device>) { return {}; }
};

// Everything on one device.
class DummyDeviceMapper final : public DeviceMapper {
 public:
  explicit DummyDeviceMapper(Device nm_device) : nm_device_(nm_device) {}
  std::string debug_text() const override;
  Result<Tensor> map(Tensor input, std::size_t) const override { return input; }
  std::optional<Device> set_device(std::size_t, bool isq) const override;
  std::optional<Device> device_for(std::size_t, bool) const override { return nm_device_; }
  std::vector<Device> get_unique_devices() const override { return {nm_device_}; }
  Result<Tensor> cast_nm_device(const Tensor& x, bool isq) const override;
  std::optional<Device> set_nm_device(bool isq) const override;
  std::size_t num_device_mapping_layers() const override { return 1; }
  Result<DType> get_min_dtype(const DTypeRequest& request) const override;

 private:
  Device nm_device_;
};

// One device per repeating layer.
class LayerDeviceMapper final : public DeviceMapper {
 public:
  LayerDeviceMapper(std::vector<Device> mappings, Device nm_device, CudaPeerAccess peer)
      : mappings_(std::move(mappings)), nm_device_(nm_device), peer_(peer) {}
  std::string debug_text() const override;
  // A layer past the end of the list runs on the non-mapped device.
  Result<Tensor> map(Tensor input, std::size_t layer) const override;
  std::optional<Device> set_device(std::size_t layer, bool isq) const override;
  std::optional<Device> device_for(std::size_t layer, bool isq) const override;
  std::vector<Device> get_unique_devices() const override;
  Result<Tensor> cast_nm_device(const Tensor& x, bool isq) const override;
  std::optional<Device> set_nm_device(bool isq) const override;
  std::size_t num_device_mapping_layers() const override { return mappings_.size(); }
  Result<DType> get_min_dtype(const DTypeRequest& request) const override;
  const std::vector<Device>& mappings() const { return mappings_; }

 private:
  std::vector<Device> mappings_;
  Device nm_device_;
  CudaPeerAccess peer_;
};

// A pipeline-parallel load: everything stays on the non-mapped device.
class NcclDeviceMapper final : public DeviceMapper {
 public:
  NcclDeviceMapper(Device nm_device, std::size_t model_layers)
      : nm_device_(nm_device), model_layers_(model_layers) {}
  std::string debug_text() const override;
  Result<Tensor> map(Tensor input, std::size_t) const override { return input; }
  std::optional<Device> set_device(std::size_t, bool isq) const override;
  std::optional<Device> device_for(std::size_t, bool) const override { return nm_device_; }
  std::vector<Device> get_unique_devices() const override { return {nm_device_}; }
  Result<Tensor> cast_nm_device(const Tensor& x, bool isq) const override;
  std::optional<Device> set_nm_device(bool isq) const override;
  std::size_t num_device_mapping_layers() const override { return model_layers_; }
  Result<DType> get_min_dtype(const DTypeRequest& request) const override;

 private:
  Device nm_device_;
  std::size_t model_layers_;
};

}  // namespace corrin_core
