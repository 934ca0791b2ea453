// CPU feature gates of the attention kernels and the choice of their vector
// routines.
//
// Environment variable:
//   CORRIN_FORCE_AVX2  exactly "1" keeps the kernels off their AVX-512
//                      routines (read once, at the first gate evaluation).
//
// The gates are evaluated once per process and never change. The routine
// table follows them: AVX-512 when avx512() holds, else AVX2 when
// avx2_f16c() holds, else the portable table. Tests may install another
// table (for instance the portable one) to compare levels on one machine.
#pragma once

#include "attention/simd/simd_ops.h"

namespace corrin_core::attention::cpu {

// CORRIN_FORCE_AVX2 is set to exactly "1".
bool force_avx2();
// The rule for one value of the variable (null: unset).
bool force_avx2_value(const char* value);
// The processor and the operating system support AVX-512F (and the BW, VL
// and DQ subsets the routines use), and force_avx2() is false.
bool avx512();
// The processor and the operating system support AVX2, FMA and F16C.
bool avx2_f16c();

// The routine table the kernels use: the gates' choice unless a test has
// installed another one. Thread-safe.
const simd::SimdOps& simd_ops();

// Installs `ops` (null restores the gates' choice) and returns the previous
// override. For tests; kernels read the table once per call.
const simd::SimdOps* set_simd_ops_override(const simd::SimdOps* ops);

// True when this processor can run the AVX2 / AVX-512 tables at all
// (ignoring CORRIN_FORCE_AVX2): what tests use to decide which levels to run.
bool cpu_has_avx2_level();
bool cpu_has_avx512_level();

}  // namespace corrin_core::attention::cpu
