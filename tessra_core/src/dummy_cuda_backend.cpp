#include "tessra_core/dummy_cuda_backend.h"

#include <string>
#include <utility>

namespace tessra_core {

namespace {

tl::unexpected<Error> not_compiled() { return tl::unexpected(Error::no_cuda_support()); }

}  // namespace

void cuda_not_implemented() { throw Panic(std::string(kCudaNotImplemented)); }

DType CudaStorage::dtype() const { cuda_not_implemented(); }
Device CudaStorage::device() const { cuda_not_implemented(); }

Result<CudaStorage> CudaStorage::try_clone(const Layout&) const { return not_compiled(); }

Result<CudaStorage> CudaStorage::reduce_op(ReductionKind, const Layout&,
                                           std::span<const std::size_t>) const {
  return not_compiled();
}

Result<CudaStorage> CudaStorage::matmul(const CudaStorage&, std::array<std::size_t, 4>,
                                        const Layout&, const Layout&) const {
  return not_compiled();
}

Result<void> CudaStorage::copy_strided_src(CudaStorage&, std::size_t, const Layout&) const {
  return not_compiled();
}

Result<void> CudaStorage::copy2d(CudaStorage&, std::size_t, std::size_t, std::size_t, std::size_t,
                                 std::size_t, std::size_t) const {
  return not_compiled();
}

Result<void> CudaStorage::const_set(const Scalar&, const Layout&) { return not_compiled(); }

DeviceLocation location(const CudaDevice&) { cuda_not_implemented(); }
bool same_device(const CudaDevice&, const CudaDevice&) { cuda_not_implemented(); }

Result<CudaStorage> zeros_impl(const CudaDevice&, const Shape&, DType) { return not_compiled(); }
Result<CudaStorage> alloc_uninit(const CudaDevice&, const Shape&, DType) {
  return not_compiled();
}
Result<CudaStorage> rand_uniform(const CudaDevice&, const Shape&, DType, double, double) {
  return not_compiled();
}
Result<CudaStorage> rand_normal(const CudaDevice&, const Shape&, DType, double, double) {
  return not_compiled();
}
Result<void> set_seed(const CudaDevice&, uint64_t) { return not_compiled(); }
Result<uint64_t> get_current_seed(const CudaDevice&) { return not_compiled(); }

Result<CudaStorage> storage_from_cpu_storage_owned(const CudaDevice&, CpuStorage&& storage) {
  // The caller hands the buffer over; it is freed here, before the failure returns.
  { CpuStorage released = std::move(storage); }
  return not_compiled();
}

}  // namespace tessra_core
