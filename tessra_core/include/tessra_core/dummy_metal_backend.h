// The Metal placeholder: a device kind that can be named, matched on and used
// as a table key, but never computes. This build has no Metal support, so no
// MetalStorage can ever be made (every transfer into the device fails), and
// every operation that has an error result returns NoMetalSupport.
//
// The queries without an error result (storage dtype/device, device
// location/same_device) cannot be reached through the library; if a caller
// builds a Metal value by hand and asks them, they throw Panic with the fixed
// text kMetalNotImplemented.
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

inline constexpr std::string_view kMetalNotImplemented =
    "not implemented: metal support has not been enabled, add `metal` feature to enable.";

// Throws Panic(kMetalNotImplemented).
[[noreturn]] void metal_not_implemented();

// The storage placeholder: an empty record, the payload of Storage's Metal arm.
struct MetalStorage {
  // No error result exists for these two: they throw Panic.
  DType dtype() const;
  Device device() const;

  // Every other operation: NoMetalSupport, without a backtrace.
  [[nodiscard]] Result<MetalStorage> try_clone(const Layout& layout) const;
  template <class Op>
  [[nodiscard]] Result<MetalStorage> unary_impl(const Layout&) const {
    return tl::unexpected(Error::no_metal_support());
  }
  template <class Op>
  [[nodiscard]] Result<MetalStorage> binary_impl(const MetalStorage&, const Layout&,
                                                const Layout&) const {
    return tl::unexpected(Error::no_metal_support());
  }
  [[nodiscard]] Result<MetalStorage> reduce_op(ReductionKind op, const Layout& layout,
                                              std::span<const std::size_t> dims) const;
  [[nodiscard]] Result<MetalStorage> matmul(const MetalStorage& rhs,
                                           std::array<std::size_t, 4> bmnk, const Layout& lhs_l,
                                           const Layout& rhs_l) const;
  [[nodiscard]] Result<void> copy_strided_src(MetalStorage& dst, std::size_t dst_offset,
                                              const Layout& src_l) const;
  [[nodiscard]] Result<void> copy2d(MetalStorage& dst, std::size_t d1, std::size_t d2,
                                    std::size_t src_stride1, std::size_t dst_stride1,
                                    std::size_t src_offset, std::size_t dst_offset) const;
  [[nodiscard]] Result<void> const_set(const Scalar& s, const Layout& layout);
};

// The device placeholder's operations (the empty record MetalDevice is in
// device.h). location and same_device throw Panic; the rest return
// NoMetalSupport. storage_from_cpu_storage_owned releases the given storage
// before it returns.
DeviceLocation location(const MetalDevice& device);
bool same_device(const MetalDevice& a, const MetalDevice& b);
[[nodiscard]] Result<MetalStorage> zeros_impl(const MetalDevice& device, const Shape& shape,
                                             DType dtype);
[[nodiscard]] Result<MetalStorage> alloc_uninit(const MetalDevice& device, const Shape& shape,
                                               DType dtype);
[[nodiscard]] Result<MetalStorage> rand_uniform(const MetalDevice& device, const Shape& shape,
                                               DType dtype, double lo, double up);
[[nodiscard]] Result<MetalStorage> rand_normal(const MetalDevice& device, const Shape& shape,
                                              DType dtype, double mean, double std);
[[nodiscard]] Result<void> set_seed(const MetalDevice& device, uint64_t seed);
[[nodiscard]] Result<uint64_t> get_current_seed(const MetalDevice& device);
[[nodiscard]] Result<MetalStorage> storage_from_cpu_storage_owned(const MetalDevice& device,
                                                                 CpuStorage&& storage);

}  // namespace tessra_core
