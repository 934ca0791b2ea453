// Binary element-wise maximum and minimum.

#include "cpu/elementwise.h"

namespace tessra_core {

template Result<CpuStorage> CpuStorage::binary_impl<Maximum>(const CpuStorage&, const Layout&,
    const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<Minimum>(const CpuStorage&, const Layout&,
    const Layout&) const;

}  // namespace tessra_core
