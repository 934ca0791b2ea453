#include "tessra_core/cpu/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tessra_core {

namespace {

constexpr bool bit(uint64_t word, unsigned n) { return ((word >> n) & 1u) != 0; }

#if defined(__x86_64__) || defined(__i386__)
// XGETBV is encoded by hand so this file needs no -mxsave; it must only run
// when CPUID reports OSXSAVE, otherwise it faults.
uint64_t read_xcr0() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0u));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}
#endif

}  // namespace

CpuidReport read_cpuid_report() {
  CpuidReport r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  r.max_basic_leaf = __get_cpuid_max(0, nullptr);
  if (r.max_basic_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    r.leaf1_ecx = ecx;
    if (bit(ecx, 27)) r.xcr0 = read_xcr0();
  }
  if (r.max_basic_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    r.leaf7_ebx = ebx;
    r.leaf7_ecx = ecx;
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    r.leaf7_1_eax = eax;
  }
#endif
  return r;
}

CpuFeatures cpu_features_from_report(const CpuidReport& r) {
  CpuFeatures f;
  if (r.max_basic_leaf == 0) return f;
  const uint32_t ecx1 = r.leaf1_ecx;
  const bool has_leaf7 = r.max_basic_leaf >= 7;
  const uint32_t ebx7 = has_leaf7 ? r.leaf7_ebx : 0;
  const uint32_t ecx7 = has_leaf7 ? r.leaf7_ecx : 0;
  const uint32_t eax7_1 = has_leaf7 ? r.leaf7_1_eax : 0;

  // The OS saves the SSE and AVX register state (XSAVE and OSXSAVE reported,
  // XCR0 bits 1 and 2 set).
  const bool os_avx = bit(ecx1, 26) && bit(ecx1, 27) && bit(r.xcr0, 1) && bit(r.xcr0, 2);
  // ... and the opmask and upper ZMM state (XCR0 bits 5 to 7); AVX-512 is only
  // used together with FMA and F16C.
  const bool os_avx512 = os_avx && bit(r.xcr0, 5) && bit(r.xcr0, 6) && bit(r.xcr0, 7) &&
                         bit(ecx1, 12) && bit(ecx1, 29);

  f.avx = bit(ecx1, 28) && os_avx;
  f.avx2 = bit(ebx7, 5) && os_avx;
  f.fma = bit(ecx1, 12) && os_avx;
  f.f16c = bit(ecx1, 29);
  f.avx512f = bit(ebx7, 16) && os_avx512;
  f.avx512bw = bit(ebx7, 30) && os_avx512;
  f.avx512vl = bit(ebx7, 31) && os_avx512;
  f.avx512bf16 = bit(eax7_1, 5) && os_avx512;
  f.avx512vnni = bit(ecx7, 11) && os_avx512;
  return f;
}

CpuFeatures detect_cpu_features() { return cpu_features_from_report(read_cpuid_report()); }

}  // namespace tessra_core
