// Smooth activations and the error function.

#include "cpu/elementwise.h"

namespace tessra_core {

template Result<CpuStorage> CpuStorage::unary_impl<Erf>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Gelu>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<GeluErf>(const Layout&) const;
template Result<CpuStorage> CpuStorage::unary_impl<Silu>(const Layout&) const;

}  // namespace tessra_core
