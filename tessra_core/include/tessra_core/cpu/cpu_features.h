// The processor feature record: which instruction-set extensions this process
// may use, detected once per process from CPUID and XCR0. Every accelerated
// kernel asks it before running AVX2 (or wider) code; the detection itself is
// compiled without any instruction-set flags so it runs on every x86-64.
#pragma once

#include <cstdint>

namespace tessra_core {

// One byte per flag. The register-state conditions are already folded in: a
// flag is true only when the processor reports the instructions and the
// operating system saves the registers they use.
struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512bf16 = false;
  bool avx512vnni = false;

  friend constexpr bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// The raw processor report the flags are derived from. Leaves the processor
// does not have are left zero.
struct CpuidReport {
  uint32_t max_basic_leaf = 0;  // leaf 0, EAX
  uint32_t leaf1_ecx = 0;       // leaf 1, ECX
  uint32_t leaf7_ebx = 0;       // leaf 7 subleaf 0, EBX
  uint32_t leaf7_ecx = 0;       // leaf 7 subleaf 0, ECX
  uint32_t leaf7_1_eax = 0;     // leaf 7 subleaf 1, EAX
  uint64_t xcr0 = 0;            // XGETBV(0); zero unless the OS enabled XSAVE
};

// Reads CPUID (and XGETBV when the OS has enabled XSAVE) on this processor.
// All zero on a non-x86 build.
CpuidReport read_cpuid_report();

// The flags a report stands for. Pure; never fails (an empty report gives a
// record of all false).
CpuFeatures cpu_features_from_report(const CpuidReport& report);

// A fresh detection on this processor: cpu_features_from_report(read_cpuid_report()).
CpuFeatures detect_cpu_features();

// The process-wide record, detected on the first call from any thread (one
// thread detects, the others wait) and never changed afterwards. Once filled,
// a call is a guard check and a reference: cheap enough for the innermost
// path of a matrix product. Thread-safe.
inline const CpuFeatures& cpu_features_cell() {
  static const CpuFeatures cell = detect_cpu_features();
  return cell;
}

// A copy of the process-wide record.
inline CpuFeatures cpu_features() { return cpu_features_cell(); }

}  // namespace tessra_core
