#include "cpu/simd/simd.h"

#include "tessra_core/cpu/cpu_features.h"

namespace tessra_core {

bool has_f16c() {
  static const bool f16c = cpu_features_cell().f16c;
  return f16c;
}

}  // namespace tessra_core
