#include "tessra_core/device_ops.h"

#include "cpu/cpu_device.h"
#include "tessra_core/placeholder_backend.h"

namespace tessra_core {

namespace {

// Calls cpu(CpuDevice) on the CPU and gpu(placeholder device) on a GPU kind,
// wrapping a returned backend storage in its Storage arm.
template <class OnCpu, class OnGpu>
Result<Storage> dispatch(Device device, OnCpu&& cpu, OnGpu&& gpu) {
  switch (device.kind()) {
    case Device::Kind::Cpu: return Storage(TRY(cpu(CpuDevice())));
    case Device::Kind::Cuda: return Storage(TRY(gpu(CudaDevice())));
    case Device::Kind::Metal: return Storage(TRY(gpu(MetalDevice())));
  }
  throw Panic("invalid device kind");
}

}  // namespace

Result<Storage> storage_from_cpu_storage(Device device, CpuStorage cpu) {
  return dispatch(
      device, [&](const CpuDevice& d) { return d.storage_from_cpu_storage_owned(std::move(cpu)); },
      [&](const auto& d) { return storage_from_cpu_storage_owned(d, std::move(cpu)); });
}

Result<Storage> zeros(Device device, const Shape& shape, DType dtype) {
  return dispatch(
      device, [&](const CpuDevice& d) { return d.zeros_impl(shape, dtype); },
      [&](const auto& d) { return zeros_impl(d, shape, dtype); });
}

Result<Storage> alloc_uninit(Device device, const Shape& shape, DType dtype) {
  return dispatch(
      device, [&](const CpuDevice& d) { return d.alloc_uninit(shape, dtype); },
      [&](const auto& d) { return alloc_uninit(d, shape, dtype); });
}

Result<Storage> rand_uniform_f64(Device device, double lo, double up, const Shape& shape,
                                 DType dtype) {
  return dispatch(
      device, [&](const CpuDevice& d) { return d.rand_uniform(shape, dtype, lo, up); },
      [&](const auto& d) { return rand_uniform(d, shape, dtype, lo, up); });
}

Result<Storage> rand_normal_f64(Device device, double mean, double std, const Shape& shape,
                                DType dtype) {
  return dispatch(
      device, [&](const CpuDevice& d) { return d.rand_normal(shape, dtype, mean, std); },
      [&](const auto& d) { return rand_normal(d, shape, dtype, mean, std); });
}

Result<void> set_seed(Device device, uint64_t seed) {
  switch (device.kind()) {
    case Device::Kind::Cpu: return CpuDevice().set_seed(seed);
    case Device::Kind::Cuda: return set_seed(CudaDevice(), seed);
    case Device::Kind::Metal: return set_seed(MetalDevice(), seed);
  }
  throw Panic("invalid device kind");
}

Result<uint64_t> get_current_seed(Device device) {
  switch (device.kind()) {
    case Device::Kind::Cpu: return CpuDevice().get_current_seed();
    case Device::Kind::Cuda: return get_current_seed(CudaDevice());
    case Device::Kind::Metal: return get_current_seed(MetalDevice());
  }
  throw Panic("invalid device kind");
}

}  // namespace tessra_core
