// The CUDA placeholder: a device kind that can be named, matched on and used
// as a table key, but never computes. This build has no CUDA support, so no
// CudaStorage can ever be made (every transfer into the device fails), and
// every operation that has an error result returns NoCudaSupport.
//
// The queries without an error result (storage dtype/device, device
// location/same_device) cannot be reached through the library; if a caller
// builds a CUDA value by hand and asks them, they throw Panic with the fixed
// text kCudaNotImplemented.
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

// Throws Panic(kCudaNotImplemented).
[[noreturn]] void cuda_not_implemented();

// The storage placeholder: an empty record, the payload of Storage's Cuda arm.
struct CudaStorage {
  // No error result exists for these two: they throw Panic.
  DType dtype() const;
  Device device() const;

  // Every other operation: NoCudaSupport, without a backtrace.
  [[nodiscard]] Result<CudaStorage> try_clone(const Layout& layout) const;
  template <class Op>
  [[nodiscard]] Result<CudaStorage> unary_impl(const Layout&) const {
    return tl::unexpected(Error::no_cuda_support());
  }
  template <class Op>
  [[nodiscard]] Result<CudaStorage> binary_impl(const CudaStorage&, const Layout&,
                                                const Layout&) const {
    return tl::unexpected(Error::no_cuda_support());
  }
  [[nodiscard]] Result<CudaStorage> reduce_op(ReductionKind op, const Layout& layout,
                                              std::span<const std::size_t> dims) const;
  [[nodiscard]] Result<CudaStorage> matmul(const CudaStorage& rhs,
                                           std::array<std::size_t, 4> bmnk, const Layout& lhs_l,
                                           const Layout& rhs_l) const;
  [[nodiscard]] Result<void> copy_strided_src(CudaStorage& dst, std::size_t dst_offset,
                                              const Layout& src_l) const;
  [[nodiscard]] Result<void> copy2d(CudaStorage& dst, std::size_t d1, std::size_t d2,
                                    std::size_t src_stride1, std::size_t dst_stride1,
                                    std::size_t src_offset, std::size_t dst_offset) const;
  [[nodiscard]] Result<void> const_set(const Scalar& s, const Layout& layout);
};

// The device placeholder's operations (the empty record CudaDevice is in
// device.h). location and same_device throw Panic; the rest return
// NoCudaSupport. storage_from_cpu_storage_owned releases the given storage
// before it returns.
DeviceLocation location(const CudaDevice& device);
bool same_device(const CudaDevice& a, const CudaDevice& b);
[[nodiscard]] Result<CudaStorage> zeros_impl(const CudaDevice& device, const Shape& shape,
                                             DType dtype);
[[nodiscard]] Result<CudaStorage> alloc_uninit(const CudaDevice& device, const Shape& shape,
                                               DType dtype);
[[nodiscard]] Result<CudaStorage> rand_uniform(const CudaDevice& device, const Shape& shape,
                                               DType dtype, double lo, double up);
[[nodiscard]] Result<CudaStorage> rand_normal(const CudaDevice& device, const Shape& shape,
                                              DType dtype, double mean, double std);
[[nodiscard]] Result<void> set_seed(const CudaDevice& device, uint64_t seed);
[[nodiscard]] Result<uint64_t> get_current_seed(const CudaDevice& device);
[[nodiscard]] Result<CudaStorage> storage_from_cpu_storage_owned(const CudaDevice& device,
                                                                 CpuStorage&& storage);

}  // namespace tessra_core
