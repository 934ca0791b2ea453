#include "tessra_core/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tessra_core/cpu/cpu_features.h"

namespace tessra_core {
namespace {

uint32_t f32_bits(float v) { return std::bit_cast<uint32_t>(v); }
float f32_from_bits(uint32_t b) { return std::bit_cast<float>(b); }
uint64_t f64_bits(double v) { return std::bit_cast<uint64_t>(v); }
double f64_from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// Independent decoders, written from the format definitions with ldexp.
double decode_f16(uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (e == 31) return m ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  if (e == 0) return sign * std::ldexp(m, -24);
  return sign * std::ldexp(1024 + m, e - 25);
}

double decode_bf16(uint16_t b) {
  const int e = (b >> 7) & 0xFF;
  const int m = b & 0x7F;
  const double sign = (b & 0x8000) ? -1.0 : 1.0;
  if (e == 255) return m ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  if (e == 0) return sign * std::ldexp(m, -133);
  return sign * std::ldexp(128 + m, e - 134);
}

double decode_e4m3(uint8_t b) {
  const int e = (b >> 3) & 0xF;
  const int m = b & 0x7;
  const double sign = (b & 0x80) ? -1.0 : 1.0;
  if ((b & 0x7F) == 0x7F) return std::numeric_limits<double>::quiet_NaN();
  if (e == 0) return sign * std::ldexp(m, -9);
  return sign * std::ldexp(8 + m, e - 10);
}

// Reference rounding of a finite magnitude onto a binary grid with `mant`
// fraction bits and smallest normal exponent `emin`, unbounded above:
// scale by the spacing, round half to even, scale back (all exact in f64).
double ref_round(double a, int mant, int emin) {
  if (a == 0) return 0;
  int e = std::ilogb(a);
  if (e < emin) e = emin;
  const double ulp = std::ldexp(1.0, e - mant);
  return std::nearbyint(a / ulp) * ulp;
}

// Expected value of a narrowing from x (finite or infinite, not NaN).
double ref_f16(double x) {
  const double r = ref_round(std::fabs(x), 10, -14);
  return std::copysign(r > 65504.0 ? INFINITY : r, x);
}
double ref_bf16(double x) {
  const double r = ref_round(std::fabs(x), 7, -126);
  return std::copysign(r > 0x1.FEp127 ? INFINITY : r, x);
}
double ref_e4m3(double x) {
  const double r = ref_round(std::fabs(x), 3, -6);
  return std::copysign(r > 448.0 ? 448.0 : r, x);
}
double truncate_low_word(double x) { return f64_from_bits(f64_bits(x) & 0xFFFF'FFFF'0000'0000ull); }

// Same value, and a zero keeps its sign.
void expect_same(double got, double want, const char* what, double input) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " input " << input;
    return;
  }
  EXPECT_EQ(got, want) << what << " input " << std::hexfloat << input;
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << what << " input " << std::hexfloat << input;
}

// Every f32 that sits on or next to a rounding boundary of a 16-bit format:
// for each finite non-negative code up to `last_finite`, the midpoint to the
// next code and its two f32 neighbours, both signs.
std::vector<float> midpoints_f32(double (*decode)(uint16_t), uint16_t last_finite) {
  std::vector<float> out;
  for (uint32_t h = 0; h < last_finite; ++h) {
    const double lo = decode(static_cast<uint16_t>(h));
    const double hi = decode(static_cast<uint16_t>(h + 1));
    const auto mid = static_cast<float>((lo + hi) / 2);  // exact in f32 for both formats
    for (float v : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, INFINITY)}) {
      out.push_back(v);
      out.push_back(-v);
    }
  }
  return out;
}

// ---------------------------------------------------------------- f16

TEST(HalfF16, WideningMatchesFormatForAllPatterns) {
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const float f = f16::from_bits(h).to_f32();
    const double want = decode_f16(h);
    if (std::isnan(want)) {
      // Quiet NaN, sign kept, payload at the top of the f32 fraction.
      const uint32_t expect = (uint32_t(h & 0x8000) << 16) | 0x7FC0'0000u | (uint32_t(h & 0x3FF) << 13);
      EXPECT_EQ(f32_bits(f), expect) << std::hex << i;
    } else {
      expect_same(f, want, "f16 to_f32", i);
    }
    EXPECT_EQ(f64_bits(f16::from_bits(h).to_f64()), f64_bits(static_cast<double>(f))) << i;
  }
}

TEST(HalfF16, WidenThenNarrowGivesSameBitsForAllPatterns) {
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    const uint16_t expect = nan ? static_cast<uint16_t>(h | 0x0200) : h;
    EXPECT_EQ(f16::from_f32(f16::from_bits(h).to_f32()).bits, expect) << std::hex << i;
  }
}

TEST(HalfF16, NarrowingFromF32Table) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {f32_bits(1.0f), 0x3C00},
      {f32_bits(-2.0f), 0xC000},
      {f32_bits(0.0f), 0x0000},
      {f32_bits(-0.0f), 0x8000},
      {f32_bits(65504.0f), 0x7BFF},
      {f32_bits(65519.0f), 0x7BFF},
      {f32_bits(65520.0f), 0x7C00},  // tie between 65504 and 65536 goes to even: infinity
      {f32_bits(-65520.0f), 0xFC00},
      {f32_bits(1e10f), 0x7C00},
      {0x7F80'0000u, 0x7C00},
      {0xFF80'0000u, 0xFC00},
      {f32_bits(1.0f + 0x1p-11f), 0x3C00},           // tie to even (down)
      {f32_bits(1.0f + 3 * 0x1p-11f), 0x3C02},       // tie to even (up)
      {f32_bits(1.0f + 0x1p-11f + 0x1p-20f), 0x3C01},
      {f32_bits(0x1p-14f), 0x0400},                  // smallest normal
      {f32_bits(0x1p-24f), 0x0001},                  // smallest subnormal
      {f32_bits(0x1p-25f), 0x0000},                  // tie between 0 and 2^-24
      {f32_bits(std::nextafter(0x1p-25f, 1.0f)), 0x0001},
      {f32_bits(-0x1p-26f), 0x8000},
      {f32_bits(3 * 0x1p-25f), 0x0002},              // 1.5 * 2^-24 ties to even 2
      {f32_bits(0x1p-14f - 0x1p-25f), 0x0400},       // rounds up out of the subnormals
      {f32_bits(0x1p-149f), 0x0000},                 // f32 subnormal
      {0x7F80'0001u, 0x7E00},                        // signalling NaN arrives quiet
      {0x7FC0'0000u, 0x7E00},
      {0xFFC0'0000u, 0xFE00},
      {0x7FFF'E000u, 0x7FFF},
      {0x7F80'2000u, 0x7E01},                        // top payload bits kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(f16::from_f32(f32_from_bits(c.in)).bits, c.out) << std::hex << c.in;
}

TEST(HalfF16, NarrowingFromF32MatchesReferenceAtEveryMidpoint) {
  for (float v : midpoints_f32(decode_f16, 0x7BFF)) {
    expect_same(f16::from_f32(v).to_f32(), ref_f16(v), "f16 from_f32", v);
  }
}

TEST(HalfF16, NarrowingFromF32MatchesReferenceOnSweep) {
  // Every 251st f32 pattern, NaNs excluded (checked in the table).
  for (uint64_t b = 0; b < 0x1'0000'0000ull; b += 1021) {
    const float v = f32_from_bits(static_cast<uint32_t>(b));
    if (std::isnan(v)) continue;
    const f16 h = f16::from_f32(v);
    expect_same(decode_f16(h.bits), ref_f16(v), "f16 from_f32", v);
  }
}

#if defined(__x86_64__)
__attribute__((target("f16c"))) uint16_t hw_f32_to_f16(float v) {
  return static_cast<uint16_t>(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hw_f16_to_f32(uint16_t h) { return _cvtsh_ss(h); }

TEST(HalfF16, MatchesF16cInstructionsBitForBit) {
  if (!cpu_features().f16c) GTEST_SKIP() << "no F16C on this processor";
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const auto h = static_cast<uint16_t>(i);
    EXPECT_EQ(f32_bits(f16::from_bits(h).to_f32()), f32_bits(hw_f16_to_f32(h))) << std::hex << i;
  }
  for (uint64_t b = 0; b < 0x1'0000'0000ull; b += 389) {
    const float v = f32_from_bits(static_cast<uint32_t>(b));
    ASSERT_EQ(f16::from_f32(v).bits, hw_f32_to_f16(v)) << std::hex << b;
  }
  for (float v : midpoints_f32(decode_f16, 0x7BFF)) ASSERT_EQ(f16::from_f32(v).bits, hw_f32_to_f16(v)) << v;
}
#endif

TEST(HalfF16, FromF64RoutesDifferOnlyNextToMidpoints) {
  struct Case {
    double in;
    uint16_t via_f32;
    uint16_t upper_word;
  };
  const Case cases[] = {
      {1.0, 0x3C00, 0x3C00},
      {65519.0, 0x7BFF, 0x7BFF},
      {65520.0, 0x7C00, 0x7C00},
      {-65520.0, 0xFC00, 0xFC00},
      {1e300, 0x7C00, 0x7C00},
      {INFINITY, 0x7C00, 0x7C00},
      {-INFINITY, 0xFC00, 0xFC00},
      {-0.0, 0x8000, 0x8000},
      {0x1p-25, 0x0000, 0x0000},
      {-0x1p-30, 0x8000, 0x8000},
      {1e-300, 0x0000, 0x0000},
      // Beyond the midpoint only by a bit of the f64's low word: f32 keeps it,
      // the upper word does not.
      {1.0 + 0x1p-11 + 0x1p-22, 0x3C01, 0x3C00},
      // Beyond the midpoint by a bit of the upper word: both round up.
      {1.0 + 0x1p-11 + 0x1p-20, 0x3C01, 0x3C01},
      // Below the midpoint by less than f32 can hold: f32 rounds onto the
      // midpoint, which then ties to the even 0x3C02; the upper word keeps the
      // value below the midpoint.
      {1.0 + 3 * 0x1p-11 - 0x1p-30, 0x3C02, 0x3C01},
      {0x1p-25 + 0x1p-60, 0x0000, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f16::from_f64_via_f32(c.in).bits, c.via_f32) << std::hexfloat << c.in;
    EXPECT_EQ(f16::from_f64_upper_word(c.in).bits, c.upper_word) << std::hexfloat << c.in;
    const uint16_t chosen = cpu_features().f16c ? c.via_f32 : c.upper_word;
    EXPECT_EQ(f16::from_f64(c.in).bits, chosen) << std::hexfloat << c.in;
  }
}

TEST(HalfF16, FromF64NaNsAreTheSameOnBothRoutes) {
  const uint64_t nans[] = {0x7FF8'0000'0000'0000ull, 0xFFF8'0000'0000'0000ull, 0x7FF0'0000'0000'0001ull,
                           0x7FF4'0000'0000'0000ull, 0x7FFF'FFFF'FFFF'FFFFull};
  const uint16_t want[] = {0x7E00, 0xFE00, 0x7E00, 0x7F00, 0x7FFF};
  for (int i = 0; i < 5; ++i) {
    const double v = f64_from_bits(nans[i]);
    EXPECT_EQ(f16::from_f64_upper_word(v).bits, want[i]) << i;
    EXPECT_EQ(f16::from_f64_via_f32(v).bits, want[i]) << i;
  }
}

TEST(HalfF16, FromF64UpperWordMatchesReference) {
  std::mt19937_64 rng(7);
  std::vector<double> inputs;
  for (uint32_t h = 0; h < 0x7BFF; ++h) {
    const double mid = (decode_f16(static_cast<uint16_t>(h)) + decode_f16(static_cast<uint16_t>(h + 1))) / 2;
    for (double v : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, INFINITY),
                     f64_from_bits(f64_bits(mid) + (uint64_t{1} << 32)),
                     f64_from_bits(f64_bits(mid) - (uint64_t{1} << 32))})
      inputs.push_back(v);
  }
  std::uniform_real_distribution<double> exp_dist(-30, 17);
  for (int i = 0; i < 200000; ++i) inputs.push_back(std::exp2(exp_dist(rng)));
  for (double v : inputs) {
    for (double s : {v, -v}) {
      expect_same(f16::from_f64_upper_word(s).to_f32(), ref_f16(truncate_low_word(s)), "f16 upper word", s);
      expect_same(f16::from_f64_via_f32(s).to_f32(), ref_f16(static_cast<float>(s)), "f16 via f32", s);
    }
  }
}

// ---------------------------------------------------------------- bf16

TEST(HalfBF16, WideningIsTheUpperHalfForAllPatterns) {
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const auto b = static_cast<uint16_t>(i);
    const float f = bf16::from_bits(b).to_f32();
    const bool nan = (b & 0x7FFF) > 0x7F80;
    const uint32_t expect = (nan ? uint32_t(b | 0x0040) : uint32_t(b)) << 16;
    EXPECT_EQ(f32_bits(f), expect) << std::hex << i;
    if (!nan) expect_same(f, decode_bf16(b), "bf16 to_f32", i);
    EXPECT_EQ(f64_bits(bf16::from_bits(b).to_f64()), f64_bits(static_cast<double>(f))) << i;
  }
}

TEST(HalfBF16, WidenThenNarrowGivesSameBitsForAllPatterns) {
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const auto b = static_cast<uint16_t>(i);
    const bool nan = (b & 0x7FFF) > 0x7F80;
    const uint16_t expect = nan ? static_cast<uint16_t>(b | 0x0040) : b;
    EXPECT_EQ(bf16::from_f32(bf16::from_bits(b).to_f32()).bits, expect) << std::hex << i;
  }
}

TEST(HalfBF16, NarrowingFromF32Table) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {f32_bits(1.0f), 0x3F80},
      {f32_bits(-0.0f), 0x8000},
      {f32_bits(1.0f + 0x1p-8f), 0x3F80},             // tie to even (down)
      {f32_bits(1.0078125f + 0x1p-8f), 0x3F82},       // tie to even (up)
      {f32_bits(1.0f + 0x1p-8f + 0x1p-23f), 0x3F81},  // above the tie
      {0x7F7F'8000u, 0x7F80},                         // (2 - 2^-8) * 2^127: rounds to infinity
      {0x7F7F'7FFFu, 0x7F7F},                         // the next smaller f32: largest finite
      {0xFF7F'8000u, 0xFF80},
      {0x7F80'0000u, 0x7F80},
      {0xFF80'0000u, 0xFF80},
      {0x0000'8000u, 0x0000},                         // f32 subnormal tie: to even zero
      {0x0001'8000u, 0x0002},                         // subnormal tie rounds up to even
      {0x0000'8001u, 0x0001},                         // rounded, not flushed
      {0x8000'8001u, 0x8001},
      {0x7F80'0001u, 0x7FC0},                         // NaN gets the quiet bit
      {0xFFC0'0000u, 0xFFC0},
      {0x7FFF'FFFFu, 0x7FFF},                         // NaN never carries into the sign
      {0xFF81'2345u, 0xFFC1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bf16::from_f32(f32_from_bits(c.in)).bits, c.out) << std::hex << c.in;
}

TEST(HalfBF16, NarrowingFromF32MatchesReference) {
  for (float v : midpoints_f32(decode_bf16, 0x7F7F)) expect_same(bf16::from_f32(v).to_f32(), ref_bf16(v), "bf16", v);
  for (uint64_t b = 0; b < 0x1'0000'0000ull; b += 1021) {
    const float v = f32_from_bits(static_cast<uint32_t>(b));
    if (std::isnan(v)) continue;
    expect_same(decode_bf16(bf16::from_f32(v).bits), ref_bf16(v), "bf16", v);
  }
}

TEST(HalfBF16, FromF64RoundsOnTheUpperWord) {
  struct Case {
    uint64_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {f64_bits(1.0), 0x3F80},
      {f64_bits(-1.0), 0xBF80},
      {f64_bits(1.0 + 0x1p-8 + 0x1p-22), 0x3F80},  // excess only in the low word: tie
      {f64_bits(1.0 + 0x1p-8 + 0x1p-20), 0x3F81},  // excess in the upper word
      {f64_bits(0x1p128), 0x7F80},
      {f64_bits(-0x1p200), 0xFF80},
      {f64_bits(0x1.FFp127), 0x7F80},               // rounds past the largest finite value
      {f64_bits(0x1.FEp127), 0x7F7F},
      {f64_bits(INFINITY), 0x7F80},
      {f64_bits(-INFINITY), 0xFF80},
      {f64_bits(0x1p-133), 0x0001},                 // smallest subnormal
      {f64_bits(0x1p-134), 0x0000},                 // tie with zero
      {f64_bits(-0x1p-142), 0x8000},
      {f64_bits(-0.0), 0x8000},
      {0x7FF0'0000'0000'0001ull, 0x7FC0},           // NaN payload only in the low word
      {0xFFF8'0000'0000'0000ull, 0xFFC0},
      {0x7FFF'FFFF'FFFF'FFFFull, 0x7FFF},
  };
  for (const auto& c : cases) EXPECT_EQ(bf16::from_f64(f64_from_bits(c.in)).bits, c.out) << std::hex << c.in;
}

TEST(HalfBF16, FromF64MatchesReference) {
  std::vector<double> inputs;
  for (uint32_t h = 0; h < 0x7F7F; h += 3) {
    const double mid = (decode_bf16(static_cast<uint16_t>(h)) + decode_bf16(static_cast<uint16_t>(h + 1))) / 2;
    for (double v : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, INFINITY),
                     f64_from_bits(f64_bits(mid) + (uint64_t{1} << 32)),
                     f64_from_bits(f64_bits(mid) - (uint64_t{1} << 32))})
      inputs.push_back(v);
  }
  for (double v : inputs)
    for (double s : {v, -v}) expect_same(bf16::from_f64(s).to_f64(), ref_bf16(truncate_low_word(s)), "bf16 f64", s);
}

// ---------------------------------------------------------------- f8e4m3

TEST(HalfF8E4M3, WideningMatchesIndependentDecodeForAllCodes) {
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<uint8_t>(i);
    const f8e4m3 v = f8e4m3::from_bits(b);
    const double want = decode_e4m3(b);
    if (std::isnan(want)) {
      EXPECT_EQ(f32_bits(v.to_f32()), 0x7FFF'E000u) << i;
      EXPECT_EQ(f64_bits(v.to_f64()), 0x7FFF'FC00'0000'0000ull) << i;
    } else {
      expect_same(v.to_f32(), want, "e4m3 to_f32", i);
      expect_same(v.to_f64(), want, "e4m3 to_f64", i);
    }
  }
}

TEST(HalfF8E4M3, WidenThenNarrowGivesSameCode) {
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<uint8_t>(i);
    const uint8_t expect = (b & 0x7F) == 0x7F ? 0x7F : b;  // both NaNs widen to a positive NaN
    EXPECT_EQ(f8e4m3::from_f32(f8e4m3::from_bits(b).to_f32()).bits, expect) << i;
    EXPECT_EQ(f8e4m3::from_f64(f8e4m3::from_bits(b).to_f64()).bits, expect) << i;
  }
}

TEST(HalfF8E4M3, FromF64Table) {
  struct Case {
    double in;
    uint8_t out;
  };
  const Case cases[] = {
      {1.0, 0x38},
      {448.0, 0x7E},
      {-448.0, 0xFE},
      {464.0, 0x7E},     // tie between 448 and 480 goes to the even 448
      {465.0, 0x7E},     // saturates instead of reaching the NaN code
      {500.0, 0x7E},
      {1000.0, 0x7E},
      {-1000.0, 0xFE},
      {1e300, 0x7E},
      {INFINITY, 0x7E},
      {-INFINITY, 0xFE},
      {0.0, 0x00},
      {-0.0, 0x80},
      {0x1p-10, 0x00},   // tie between zero and the smallest subnormal
      {-0x1p-10, 0x80},
      {std::nextafter(0x1p-10, 1.0), 0x01},
      {-0x1p-11, 0x80},
      {0x1p-9, 0x01},
      {3 * 0x1p-11, 0x01},
      {1.5 * 0x1p-9, 0x02},
      {2.5 * 0x1p-9, 0x02},
      {0x1p-6, 0x08},
      {0x1p-6 - 0x1p-11, 0x08},  // rounds up out of the subnormals
      {17.0, 0x58},      // ties to the even 16
      {19.0, 0x5A},      // ties to the even 20
      {248.0, 0x78},     // carry into the exponent: 256
      {255.0, 0x78},
      {440.0, 0x7E},
      {432.0, 0x7E},
      {-32768.0, 0xFE},
      {1e-300, 0x00},
      {-1e-320, 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(f8e4m3::from_f64(c.in).bits, c.out) << std::hexfloat << c.in;
}

TEST(HalfF8E4M3, FromF64NaNKeepsItsSign) {
  EXPECT_EQ(f8e4m3::from_f64(f64_from_bits(0x7FF8'0000'0000'0000ull)).bits, 0x7F);
  EXPECT_EQ(f8e4m3::from_f64(f64_from_bits(0xFFF8'0000'0000'0000ull)).bits, 0xFF);
  EXPECT_EQ(f8e4m3::from_f64(f64_from_bits(0x7FF0'0000'0000'0001ull)).bits, 0x7F);
  EXPECT_EQ(f8e4m3::from_f32(f32_from_bits(0xFFC0'0000u)).bits, 0xFF);
  EXPECT_EQ(f8e4m3::from_f32(f32_from_bits(0x7F80'0001u)).bits, 0x7F);
}

TEST(HalfF8E4M3, FromF64MatchesReference) {
  std::vector<double> inputs;
  for (int b = 0; b < 0x7E; ++b) {
    const double mid = (decode_e4m3(static_cast<uint8_t>(b)) + decode_e4m3(static_cast<uint8_t>(b + 1))) / 2;
    inputs.insert(inputs.end(), {mid, std::nextafter(mid, 0.0), std::nextafter(mid, INFINITY)});
  }
  for (double v = 0x1p-12; v < 1024; v *= 1.0137) inputs.push_back(v);
  for (double v : inputs) {
    for (double s : {v, -v}) {
      expect_same(decode_e4m3(f8e4m3::from_f64(s).bits), ref_e4m3(s), "e4m3 f64", s);
      const auto f = static_cast<float>(s);
      expect_same(decode_e4m3(f8e4m3::from_f32(f).bits), ref_e4m3(f), "e4m3 f32", f);
    }
  }
}

// ---------------------------------------------------------------- between the small types

TEST(HalfCross, ConversionsBetweenSmallTypesGoThroughF32) {
  auto bf = [](double v) { return bf16::from_f64(v); };
  auto h = [](double v) { return f16::from_f64_upper_word(v); };
  // BF16 -> F16
  EXPECT_EQ(f16::from_bf16(bf(65280.0)).to_f32(), 65280.0f);
  EXPECT_EQ(f16::from_bf16(bf(65536.0)).bits, 0x7C00);
  EXPECT_EQ(f16::from_bf16(bf(0x1p-25)).bits, 0x0000);
  EXPECT_EQ(f16::from_bf16(bf(-0x1p-25)).bits, 0x8000);
  EXPECT_EQ(f16::from_bf16(bf(3 * 0x1p-26)).bits, 0x0001);
  EXPECT_EQ(f16::from_bf16(bf16::from_bits(0xFFC1)).bits, 0xFE08);
  // F16 -> BF16
  EXPECT_EQ(bf16::from_f16(h(257.0)).to_f32(), 256.0f);
  EXPECT_EQ(bf16::from_f16(h(259.0)).to_f32(), 260.0f);
  EXPECT_EQ(bf16::from_f16(h(65504.0)).to_f32(), 65536.0f);
  EXPECT_EQ(bf16::from_f16(h(0x1p-24)).to_f32(), 0x1p-24f);
  EXPECT_EQ(bf16::from_f16(f16::from_bits(0x7C01)).bits, 0x7FC0);
  // BF16 / F16 -> F8E4M3
  struct Case {
    double in;
    uint8_t out;
  };
  const Case to_e4m3[] = {{17.0, 0x58}, {19.0, 0x5A}, {248.0, 0x78}, {464.0, 0x7E}, {500.0, 0x7E},
                          {-INFINITY, 0xFE}, {0x1p-10, 0x00}, {-0x1p-10, 0x80}, {3 * 0x1p-11, 0x01},
                          {1.5 * 0x1p-9, 0x02}};
  for (const auto& c : to_e4m3) {
    EXPECT_EQ(f8e4m3::from_bf16(bf(c.in)).bits, c.out) << c.in;
    EXPECT_EQ(f8e4m3::from_f16(h(c.in)).bits, c.out) << c.in;
  }
  EXPECT_EQ(f8e4m3::from_bf16(bf16::from_bits(0x7FC0)).bits, 0x7F);
  EXPECT_EQ(f8e4m3::from_f16(f16::from_bits(0xFE00)).bits, 0xFF);
  // F8E4M3 -> BF16 / F16: exact, both NaN codes give the positive quiet NaN 0x7FFF.
  for (int i = 0; i < 256; ++i) {
    const auto b = f8e4m3::from_bits(static_cast<uint8_t>(i));
    if ((i & 0x7F) == 0x7F) {
      EXPECT_EQ(bf16::from_f8e4m3(b).bits, 0x7FFF);
      EXPECT_EQ(f16::from_f8e4m3(b).bits, 0x7FFF);
    } else {
      expect_same(bf16::from_f8e4m3(b).to_f32(), decode_e4m3(b.bits), "e4m3 to bf16", i);
      expect_same(f16::from_f8e4m3(b).to_f32(), decode_e4m3(b.bits), "e4m3 to f16", i);
    }
  }
}

// The conversions are usable in constant expressions.
static_assert(bf16::from_f32(1.0f).bits == 0x3F80);
static_assert(f16::from_f32(65520.0f).bits == 0x7C00);
static_assert(f8e4m3::from_f64(-1000.0).bits == 0xFE);
static_assert(f8e4m3::from_bits(0x7E).to_f32() == 448.0f);
static_assert(f16::from_bits(0x0001).to_f32() == 0x1p-24f);

}  // namespace
}  // namespace tessra_core
