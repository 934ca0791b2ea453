#include "cpu/erf.h"

#include <cmath>

namespace tessra_core {

float erf_f32(float x) { return std::erf(x); }

}  // namespace tessra_core
