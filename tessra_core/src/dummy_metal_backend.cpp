#include "tessra_core/dummy_metal_backend.h"

#include <string>
#include <utility>

namespace tessra_core {

namespace {

tl::unexpected<Error> not_compiled() { return tl::unexpected(Error::no_metal_support()); }

}  // namespace

void metal_not_implemented() { throw Panic(std::string(kMetalNotImplemented)); }

DType MetalStorage::dtype() const { metal_not_implemented(); }
Device MetalStorage::device() const { metal_not_implemented(); }

Result<MetalStorage> MetalStorage::try_clone(const Layout&) const { return not_compiled(); }

Result<MetalStorage> MetalStorage::reduce_op(ReductionKind, const Layout&,
                                           std::span<const std::size_t>) const {
  return not_compiled();
}

Result<MetalStorage> MetalStorage::matmul(const MetalStorage&, std::array<std::size_t, 4>,
                                        const Layout&, const Layout&) const {
  return not_compiled();
}

Result<void> MetalStorage::copy_strided_src(MetalStorage&, std::size_t, const Layout&) const {
  return not_compiled();
}

Result<void> MetalStorage::copy2d(MetalStorage&, std::size_t, std::size_t, std::size_t, std::size_t,
                                 std::size_t, std::size_t) const {
  return not_compiled();
}

Result<void> MetalStorage::const_set(const Scalar&, const Layout&) { return not_compiled(); }

DeviceLocation location(const MetalDevice&) { metal_not_implemented(); }
bool same_device(const MetalDevice&, const MetalDevice&) { metal_not_implemented(); }

Result<MetalStorage> zeros_impl(const MetalDevice&, const Shape&, DType) { return not_compiled(); }
Result<MetalStorage> alloc_uninit(const MetalDevice&, const Shape&, DType) {
  return not_compiled();
}
Result<MetalStorage> rand_uniform(const MetalDevice&, const Shape&, DType, double, double) {
  return not_compiled();
}
Result<MetalStorage> rand_normal(const MetalDevice&, const Shape&, DType, double, double) {
  return not_compiled();
}
Result<void> set_seed(const MetalDevice&, uint64_t) { return not_compiled(); }
Result<uint64_t> get_current_seed(const MetalDevice&) { return not_compiled(); }

Result<MetalStorage> storage_from_cpu_storage_owned(const MetalDevice&, CpuStorage&& storage) {
  // The caller hands the buffer over; it is freed here, before the failure returns.
  { CpuStorage released = std::move(storage); }
  return not_compiled();
}

}  // namespace tessra_core
