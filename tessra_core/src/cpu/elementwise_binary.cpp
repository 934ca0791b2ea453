// Every binary operation of op.h.

#include "cpu/elementwise.h"

namespace tessra_core {

template Result<CpuStorage> CpuStorage::binary_impl<Add>(const CpuStorage&, const Layout&,
    const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<Sub>(const CpuStorage&, const Layout&,
    const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<Mul>(const CpuStorage&, const Layout&,
    const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<Div>(const CpuStorage&, const Layout&,
    const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<Maximum>(const CpuStorage&, const Layout&,
    const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<Minimum>(const CpuStorage&, const Layout&,
    const Layout&) const;

}  // namespace tessra_core
