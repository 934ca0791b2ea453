// The GPU placeholders (CUDA and Metal): device kinds that can be named,
// matched on and used as table keys, but never compute. This build has no GPU
// support, so no placeholder storage can ever be made (every transfer into the
// device fails), and every operation that has an error result returns the
// kind's "not built" error (NoCudaSupport / NoMetalSupport).
//
// The queries without an error result (storage dtype/device, device
// location/same_device) cannot be reached through the library; if a caller
// builds a placeholder value by hand and asks them, they throw Panic with the
// fixed text kCudaNotImplemented / kMetalNotImplemented.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "tessra_core/scalar.h"
#include "tessra_core/shape.h"

namespace tessra_core {

inline constexpr std::string_view kCudaNotImplemented =
    "not implemented: cuda support has not been enabled, add `cuda` feature to enable.";
inline constexpr std::string_view kMetalNotImplemented =
    "not implemented: metal support has not been enabled, add `metal` feature to enable.";

// Throws Panic with the kind's fixed text.
[[noreturn]] void placeholder_not_implemented(DeviceKind kind);

// The storage placeholder: an empty record, the payload of Storage's GPU arms.
template <DeviceKind K>
struct PlaceholderStorage {
  // No error result exists for these two: they throw Panic.
  DType dtype() const;
  Device device() const;

  // Every other operation: the kind's "not built" error, without a backtrace.
  [[nodiscard]] Result<PlaceholderStorage> try_clone(const Layout& layout) const;
  template <class Op>
  [[nodiscard]] Result<PlaceholderStorage> unary_impl(const Layout&) const {
    return tl::unexpected(Error::not_built_for(K));
  }
  template <class Op>
  [[nodiscard]] Result<PlaceholderStorage> binary_impl(const PlaceholderStorage&, const Layout&,
                                                       const Layout&) const {
    return tl::unexpected(Error::not_built_for(K));
  }
  [[nodiscard]] Result<PlaceholderStorage> reduce_op(ReductionKind op, const Layout& layout,
                                                     std::span<const std::size_t> dims) const;
  [[nodiscard]] Result<PlaceholderStorage> matmul(const PlaceholderStorage& rhs,
                                                  std::array<std::size_t, 4> bmnk,
                                                  const Layout& lhs_l, const Layout& rhs_l) const;
  [[nodiscard]] Result<void> copy_strided_src(PlaceholderStorage& dst, std::size_t dst_offset,
                                              const Layout& src_l) const;
  [[nodiscard]] Result<void> copy2d(PlaceholderStorage& dst, std::size_t d1, std::size_t d2,
                                    std::size_t src_stride1, std::size_t dst_stride1,
                                    std::size_t src_offset, std::size_t dst_offset) const;
  [[nodiscard]] Result<void> const_set(const Scalar& s, const Layout& layout);
};

using CudaStorage = PlaceholderStorage<DeviceKind::Cuda>;
using MetalStorage = PlaceholderStorage<DeviceKind::Metal>;

// The device placeholder's operations (the empty device records are in
// device.h). location and same_device throw Panic; the rest return the kind's
// "not built" error. storage_from_cpu_storage_owned releases the given storage
// before it returns.
template <DeviceKind K>
DeviceLocation location(const PlaceholderDevice<K>& device);
template <DeviceKind K>
bool same_device(const PlaceholderDevice<K>& a, const PlaceholderDevice<K>& b);
template <DeviceKind K>
[[nodiscard]] Result<PlaceholderStorage<K>> zeros_impl(const PlaceholderDevice<K>& device,
                                                       const Shape& shape, DType dtype);
template <DeviceKind K>
[[nodiscard]] Result<PlaceholderStorage<K>> alloc_uninit(const PlaceholderDevice<K>& device,
                                                         const Shape& shape, DType dtype);
template <DeviceKind K>
[[nodiscard]] Result<PlaceholderStorage<K>> rand_uniform(const PlaceholderDevice<K>& device,
                                                         const Shape& shape, DType dtype,
                                                         double lo, double up);
template <DeviceKind K>
[[nodiscard]] Result<PlaceholderStorage<K>> rand_normal(const PlaceholderDevice<K>& device,
                                                        const Shape& shape, DType dtype,
                                                        double mean, double std);
template <DeviceKind K>
[[nodiscard]] Result<void> set_seed(const PlaceholderDevice<K>& device, uint64_t seed);
template <DeviceKind K>
[[nodiscard]] Result<uint64_t> get_current_seed(const PlaceholderDevice<K>& device);
template <DeviceKind K>
[[nodiscard]] Result<PlaceholderStorage<K>> storage_from_cpu_storage_owned(
    const PlaceholderDevice<K>& device, CpuStorage&& storage);

// The device queries over every kind (the CPU answers directly).
// Cpu: DeviceLocation::Cpu. A GPU kind: its placeholder's location (Panic).
DeviceLocation location(Device device);

// Devices of different kinds: false; two Cpu devices: true; two devices of
// one GPU kind: the placeholder's answer (Panic).
bool same_device(Device a, Device b);

// Both kinds are instantiated once, in the library.
extern template struct PlaceholderStorage<DeviceKind::Cuda>;
extern template struct PlaceholderStorage<DeviceKind::Metal>;

}  // namespace tessra_core
