// Float display text as the engine's messages show numbers: the shortest
// digits that read back to the same value, never in exponent form ("0.1",
// "1", "-0", "NaN", "inf", "-inf").
#pragma once

#include <string>

namespace corrin_core {

std::string float_text(float v);

}  // namespace corrin_core
