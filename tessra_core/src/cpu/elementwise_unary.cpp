// Every unary operation of op.h.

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
template Result<CpuStorage> CpuStorage::unary_impl<Abs>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Sign>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Ceil>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Floor>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Round>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Relu>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Erf>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Gelu>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<GeluErf>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Silu>(const Layout&) const;

}  // namespace tessra_core
