#include "tessra_core/placeholder_backend.h"

#include <string>
#include <utility>

namespace tessra_core {

namespace {

template <DeviceKind K>
tl::unexpected<Error> not_built() {
  return tl::unexpected(Error::not_built_for(K));
}

}  // namespace

void placeholder_not_implemented(DeviceKind kind) {
  throw Panic(std::string(kind == DeviceKind::Cuda ? kCudaNotImplemented : kMetalNotImplemented));
}

template <DeviceKind K>
DType PlaceholderStorage<K>::dtype() const { placeholder_not_implemented(K); }
template <DeviceKind K>
Device PlaceholderStorage<K>::device() const { placeholder_not_implemented(K); }

template <DeviceKind K>
Result<PlaceholderStorage<K>> PlaceholderStorage<K>::try_clone(const Layout&) const {
  return not_built<K>();
}

template <DeviceKind K>
Result<PlaceholderStorage<K>> PlaceholderStorage<K>::reduce_op(
    ReductionKind, const Layout&, std::span<const std::size_t>) const {
  return not_built<K>();
}

template <DeviceKind K>
Result<PlaceholderStorage<K>> PlaceholderStorage<K>::matmul(const PlaceholderStorage&,
                                                            std::array<std::size_t, 4>,
                                                            const Layout&, const Layout&) const {
  return not_built<K>();
}

template <DeviceKind K>
Result<void> PlaceholderStorage<K>::copy_strided_src(PlaceholderStorage&, std::size_t,
                                                     const Layout&) const {
  return not_built<K>();
}

template <DeviceKind K>
Result<void> PlaceholderStorage<K>::copy2d(PlaceholderStorage&, std::size_t, std::size_t,
                                           std::size_t, std::size_t, std::size_t,
                                           std::size_t) const {
  return not_built<K>();
}

template <DeviceKind K>
Result<void> PlaceholderStorage<K>::const_set(const Scalar&, const Layout&) {
  return not_built<K>();
}

template <DeviceKind K>
DeviceLocation location(const PlaceholderDevice<K>&) { placeholder_not_implemented(K); }
template <DeviceKind K>
bool same_device(const PlaceholderDevice<K>&, const PlaceholderDevice<K>&) {
  placeholder_not_implemented(K);
}

template <DeviceKind K>
Result<PlaceholderStorage<K>> zeros_impl(const PlaceholderDevice<K>&, const Shape&, DType) {
  return not_built<K>();
}
template <DeviceKind K>
Result<PlaceholderStorage<K>> alloc_uninit(const PlaceholderDevice<K>&, const Shape&, DType) {
  return not_built<K>();
}
template <DeviceKind K>
Result<PlaceholderStorage<K>> rand_uniform(const PlaceholderDevice<K>&, const Shape&, DType,
                                           double, double) {
  return not_built<K>();
}
template <DeviceKind K>
Result<PlaceholderStorage<K>> rand_normal(const PlaceholderDevice<K>&, const Shape&, DType, double,
                                          double) {
  return not_built<K>();
}
template <DeviceKind K>
Result<void> set_seed(const PlaceholderDevice<K>&, uint64_t) { return not_built<K>(); }
template <DeviceKind K>
Result<uint64_t> get_current_seed(const PlaceholderDevice<K>&) { return not_built<K>(); }

template <DeviceKind K>
Result<PlaceholderStorage<K>> storage_from_cpu_storage_owned(const PlaceholderDevice<K>&,
                                                             CpuStorage&& storage) {
  // The caller hands the buffer over; it is freed here, before the failure returns.
  { CpuStorage released = std::move(storage); }
  return not_built<K>();
}

#define TESSRA_PLACEHOLDER_INSTANTIATE(K)                                                        \
  template struct PlaceholderStorage<K>;                                                         \
  template DeviceLocation location(const PlaceholderDevice<K>&);                                 \
  template bool same_device(const PlaceholderDevice<K>&, const PlaceholderDevice<K>&);           \
  template Result<PlaceholderStorage<K>> zeros_impl(const PlaceholderDevice<K>&, const Shape&,  \
                                                    DType);                                      \
  template Result<PlaceholderStorage<K>> alloc_uninit(const PlaceholderDevice<K>&, const Shape&, \
                                                      DType);                                    \
  template Result<PlaceholderStorage<K>> rand_uniform(const PlaceholderDevice<K>&, const Shape&, \
                                                      DType, double, double);                    \
  template Result<PlaceholderStorage<K>> rand_normal(const PlaceholderDevice<K>&, const Shape&,  \
                                                     DType, double, double);                     \
  template Result<void> set_seed(const PlaceholderDevice<K>&, uint64_t);                         \
  template Result<uint64_t> get_current_seed(const PlaceholderDevice<K>&);                       \
  template Result<PlaceholderStorage<K>> storage_from_cpu_storage_owned(                         \
      const PlaceholderDevice<K>&, CpuStorage&&);

TESSRA_PLACEHOLDER_INSTANTIATE(DeviceKind::Cuda)
TESSRA_PLACEHOLDER_INSTANTIATE(DeviceKind::Metal)

#undef TESSRA_PLACEHOLDER_INSTANTIATE

DeviceLocation location(Device device) {
  switch (device.kind()) {
    case Device::Kind::Cpu: return DeviceLocation::cpu();
    case Device::Kind::Cuda: return location(CudaDevice());
    case Device::Kind::Metal: return location(MetalDevice());
  }
  throw Panic("invalid device kind");
}

bool same_device(Device a, Device b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Device::Kind::Cpu: return true;
    case Device::Kind::Cuda: return same_device(CudaDevice(), CudaDevice());
    case Device::Kind::Metal: return same_device(MetalDevice(), MetalDevice());
  }
  throw Panic("invalid device kind");
}

}  // namespace tessra_core
