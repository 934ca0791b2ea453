// The processor feature record: how the processor report maps to flags, and
// the once-per-process cell.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tessra_core/cpu/cpu_features.h"

namespace tessra_core {
namespace {

constexpr uint32_t bit(unsigned n) { return 1u << n; }

// A processor that reports everything, with an OS that saves every state.
CpuidReport full_report() {
  CpuidReport r;
  r.max_basic_leaf = 13;
  r.leaf1_ecx = bit(12) | bit(26) | bit(27) | bit(28) | bit(29);  // FMA XSAVE OSXSAVE AVX F16C
  r.leaf7_ebx = bit(5) | bit(16) | bit(30) | bit(31);             // AVX2 AVX512F BW VL
  r.leaf7_ecx = bit(11);                                          // AVX512 VNNI
  r.leaf7_1_eax = bit(5);                                         // AVX512 BF16
  r.xcr0 = 0xE7;                                                  // x87 SSE AVX opmask ZMM
  return r;
}

CpuFeatures all_true() {
  CpuFeatures f;
  f.avx = f.avx2 = f.fma = f.f16c = true;
  f.avx512f = f.avx512bw = f.avx512vl = f.avx512bf16 = f.avx512vnni = true;
  return f;
}

TEST(CpuFeaturesTest, ReportToFlags) {
  struct Case {
    const char* name;
    CpuidReport report;
    CpuFeatures want;
  };
  std::vector<Case> cases;
  cases.push_back({"everything", full_report(), all_true()});
  cases.push_back({"empty report", CpuidReport{}, CpuFeatures{}});
  {
    // A highest basic leaf of 0 means nothing else may be read.
    CpuidReport r = full_report();
    r.max_basic_leaf = 0;
    cases.push_back({"highest leaf 0", r, CpuFeatures{}});
  }
  {
    // The OS does not save the AVX state: AVX, AVX2, FMA and AVX-512 go, F16C stays.
    CpuidReport r = full_report();
    r.xcr0 = 0x3;
    CpuFeatures f;
    f.f16c = true;
    cases.push_back({"xcr0 bit 2 clear", r, f});
  }
  {
    CpuidReport r = full_report();
    r.leaf1_ecx &= ~bit(27);  // no OSXSAVE
    r.xcr0 = 0;
    CpuFeatures f;
    f.f16c = true;
    cases.push_back({"no osxsave", r, f});
  }
  {
    // AVX state saved, opmask and ZMM state not: no AVX-512.
    CpuidReport r = full_report();
    r.xcr0 = 0x7;
    CpuFeatures f;
    f.avx = f.avx2 = f.fma = f.f16c = true;
    cases.push_back({"no zmm state", r, f});
  }
  {
    // Leaf 7 is not read below a highest leaf of 7.
    CpuidReport r = full_report();
    r.max_basic_leaf = 6;
    CpuFeatures f;
    f.avx = f.fma = f.f16c = true;
    cases.push_back({"highest leaf 6", r, f});
  }
  {
    // AVX-512 is only used together with FMA and F16C.
    CpuidReport r = full_report();
    r.leaf1_ecx &= ~bit(29);
    CpuFeatures f;
    f.avx = f.avx2 = f.fma = true;
    cases.push_back({"no f16c", r, f});
  }
  {
    // AVX2 without FMA is a valid combination of its own.
    CpuidReport r = full_report();
    r.leaf1_ecx &= ~bit(12);
    r.leaf7_ebx = bit(5);
    r.leaf7_ecx = 0;
    r.leaf7_1_eax = 0;
    CpuFeatures f;
    f.avx = f.avx2 = f.f16c = true;
    cases.push_back({"avx2 without fma", r, f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuFeatures got = cpu_features_from_report(c.report);
    EXPECT_EQ(got.avx, c.want.avx);
    EXPECT_EQ(got.avx2, c.want.avx2);
    EXPECT_EQ(got.fma, c.want.fma);
    EXPECT_EQ(got.f16c, c.want.f16c);
    EXPECT_EQ(got.avx512f, c.want.avx512f);
    EXPECT_EQ(got.avx512bw, c.want.avx512bw);
    EXPECT_EQ(got.avx512vl, c.want.avx512vl);
    EXPECT_EQ(got.avx512bf16, c.want.avx512bf16);
    EXPECT_EQ(got.avx512vnni, c.want.avx512vnni);
  }
}

TEST(CpuFeaturesTest, ThisProcessorsRecordIsConsistent) {
  const CpuFeatures f = detect_cpu_features();
  if (f.avx2 || f.fma) {
    EXPECT_TRUE(f.avx);
  }
  const bool any512 = f.avx512f || f.avx512bw || f.avx512vl || f.avx512bf16 || f.avx512vnni;
  if (any512) {
    EXPECT_TRUE(f.avx);
    EXPECT_TRUE(f.fma);
    EXPECT_TRUE(f.f16c);
  }
  if (f.avx512bw || f.avx512vl || f.avx512vnni || f.avx512bf16) {
    EXPECT_TRUE(f.avx512f);
  }
  EXPECT_EQ(cpu_features_from_report(read_cpuid_report()), f);
#if defined(__x86_64__)
  // Every x86-64 processor this system runs on has a leaf 1.
  EXPECT_GE(read_cpuid_report().max_basic_leaf, 1u);
#endif
}

TEST(CpuFeaturesTest, ProcessCellIsDetectedOnceAndSharedByAllThreads) {
  std::vector<const CpuFeatures*> cells(16, nullptr);
  std::vector<CpuFeatures> copies(16);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      threads.emplace_back([&, i] {
        cells[i] = &cpu_features_cell();
        copies[i] = cpu_features();
      });
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(cells[i], cells[0]);
    EXPECT_EQ(copies[i], detect_cpu_features());
  }
}

}  // namespace
}  // namespace tessra_core
