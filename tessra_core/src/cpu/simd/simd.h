// What every instruction-set build of a kernel shares (files named *_avx2.cpp
// or *_avx512.cpp, which the build compiles with the matching -m flags).
//
// Kernels live in a namespace named after their instruction set (avx2::,
// avx512::) beside a portable:: build that runs anywhere; which one a process
// uses is decided once, by a table of function pointers per kernel family
// (vec_kernels.h, exp.cpp, convert.cpp, k_quants.cpp), after the feature
// tests. Calling an accelerated build directly is only valid on a processor
// that has its instructions.
//
// Inline functions and the linker: an inline function of a shared header
// that an accelerated file calls is emitted there with that file's
// instructions, and the linker may keep exactly that copy for every caller,
// portable code included, which then faults on an older processor. So an
// accelerated file calls no inline function of a shared header (the
// half-float conversions of half.h included): records are read through their
// fields and half values through their bits. Helpers it needs are defined in
// the file itself, inside an anonymous namespace, or are `static inline`
// (internal linkage), like the ones below.
#pragma once

// The per-block and per-vector steps must be inlined into the row loops: as
// calls they would pass the accumulators through memory.
#define SIMD_INLINE inline __attribute__((always_inline))

namespace tessra_core {

// True when the processor has F16C; detected on the first call, then
// remembered. Defined in a file compiled without instruction-set flags.
bool has_f16c();

}  // namespace tessra_core
