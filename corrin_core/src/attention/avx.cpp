// Feature detection is compiled without instruction-set flags: it runs before
// anything knows which instructions are safe.
#include "attention/avx.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corrin_core::attention::cpu {
namespace {

struct Features {
  bool avx2_fma_f16c = false;
  bool avx512 = false;
};

uint64_t xgetbv0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

Features detect() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = c & (1u << 27);
  const bool fma = c & (1u << 12);
  const bool f16c = c & (1u << 29);
  const bool avx = c & (1u << 28);
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = xgetbv0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = b & (1u << 5);
  const bool avx512f = b & (1u << 16);
  const bool avx512dq = b & (1u << 17);
  const bool avx512bw = b & (1u << 30);
  const bool avx512vl = b & (1u << 31);
  f.avx2_fma_f16c = ymm_state && avx2 && fma && f16c;
  f.avx512 = f.avx2_fma_f16c && zmm_state && avx512f && avx512dq && avx512bw && avx512vl;
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

std::atomic<const simd::SimdOps*> g_override{nullptr};

}  // namespace

bool force_avx2_value(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool force_avx2() {
  static const bool v = force_avx2_value(std::getenv("CORRIN_FORCE_AVX2"));
  return v;
}

bool avx512() {
  static const bool v = !force_avx2() && features().avx512;
  return v;
}

bool avx2_f16c() {
  static const bool v = features().avx2_fma_f16c;
  return v;
}

bool cpu_has_avx2_level() { return features().avx2_fma_f16c; }
bool cpu_has_avx512_level() { return features().avx512; }

const simd::SimdOps& simd_ops() {
  if (const simd::SimdOps* o = g_override.load(std::memory_order_acquire)) return *o;
  static const simd::SimdOps* chosen = [] {
    if (avx512()) return &simd::avx512::table();
    if (avx2_f16c()) return &simd::avx2::table();
    return &simd::portable::table();
  }();
  return *chosen;
}

const simd::SimdOps* set_simd_ops_override(const simd::SimdOps* ops) {
  return g_override.exchange(ops, std::memory_order_acq_rel);
}

}  // namespace corrin_core::attention::cpu
