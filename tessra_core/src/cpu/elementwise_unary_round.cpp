// Unary operations that also have an integer form: absolute value, sign,
// rounding and the rectifier.

#include "cpu/elementwise.h"

namespace tessra_core {

template Result<CpuStorage> CpuStorage::unary_impl<Abs>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Sign>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Ceil>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Floor>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Round>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Relu>(const Layout&) const;

}  // namespace tessra_core
