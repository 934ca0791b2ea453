#include "tessra_core/half.h"

#include "tessra_core/cpu/cpu_features.h"

namespace tessra_core {

// Out of line so that half.h stays free of processor detection.
f16 f16::from_f64(double v) {
  // The process-wide feature record: detected once, then a guard check and a load.
  return cpu_features_cell().f16c ? from_f64_via_f32(v) : from_f64_upper_word(v);
}

}  // namespace tessra_core
