// The single-precision error function used by the exact-erf GELU activation.
#pragma once

namespace tessra_core {

// erf(x) in f32, from the C math library's erff. Pure, thread-safe, never fails;
// erf(+-inf) = +-1 and a NaN gives a NaN. Needs no processor feature.
float erf_f32(float x);

}  // namespace tessra_core
