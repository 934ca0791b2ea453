// Unary operations of floating-point analysis: exponentials, logarithms,
// trigonometry, powers and reciprocals.

#include "cpu/elementwise.h"

namespace tessra_core {

template Result<CpuStorage> CpuStorage::unary_impl<Exp>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Log>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Sin>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Cos>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Tanh>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Neg>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Sqr>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Sqrt>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Recip>(const Layout&) const;

}  // namespace tessra_core
