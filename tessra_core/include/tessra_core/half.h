// The small float value types: bfloat16, IEEE binary16 and OCP E4M3. Each is a
// plain value holding its bit pattern; conversions are exact to the formats'
// rounding, NaN and saturation rules and are inline because kernels call them
// per element.
//
// The types are trivial (a default-constructed value is uninitialised, like a
// float) so that element buffers can be sized without being written; use
// `bf16{}` or `from_bits(0)` for a zero. There is deliberately no arithmetic
// here: kernels widen to f32, compute, and narrow back once per element.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>


namespace tessra_core {

struct f16;
struct f8e4m3;

// bfloat16: the upper half of an IEEE binary32 (1 sign, 8 exponent, 7 fraction bits).
struct bf16 {
  uint16_t bits;

  static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
  // Round to nearest, ties to even; overflow gives infinity; subnormals are
  // rounded, never flushed; NaN keeps its sign and top mantissa bits with the
  // quiet bit (0x0040) set.
  static constexpr bf16 from_f32(float v);
  // Rounds on the upper 32 bits of the f64 encoding: the 32 lowest fraction
  // bits are treated as zero, so a value beyond a midpoint only by those bits
  // rounds as the midpoint itself. NaN (judged on all 52 fraction bits) gives
  // sign | 0x7FC0 | top 7 fraction bits.
  static constexpr bf16 from_f64(double v);
  // Through the exact f32 value of the source.
  static constexpr bf16 from_f16(f16 v);
  static constexpr bf16 from_f8e4m3(f8e4m3 v);
  // Exact; a NaN arrives quiet (0x0040 set before widening).
  constexpr float to_f32() const;
  constexpr double to_f64() const { return to_f32(); }
};

// IEEE 754 binary16 (1 sign, 5 exponent, 10 fraction bits).
struct f16 {
  uint16_t bits;

  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  // Round to nearest, ties to even; magnitudes of 65520 and above give infinity;
  // magnitudes of 2^-25 and below give a signed zero; NaN keeps its sign and top
  // mantissa bits with the quiet bit (0x0200) set.
  static constexpr f16 from_f32(float v);
  // The route is chosen once per process: where the processor has the F16C
  // conversion instructions the value goes through f32 (two roundings, as those
  // instructions would give), elsewhere it rounds on the upper word. Both routes
  // give the same infinities (from 65520 on) and NaNs; they differ only next to
  // a midpoint between two binary16 values.
  static f16 from_f64(double v);
  // f64 -> f32 (round to nearest even) -> binary16 (round to nearest even).
  static inline f16 from_f64_via_f32(double v);
  // Rounds on the upper 32 bits of the f64 encoding (see bf16::from_f64); NaN
  // gives sign | 0x7E00 | top 10 fraction bits.
  static constexpr f16 from_f64_upper_word(double v);
  // Through the exact f32 value of the source.
  static constexpr f16 from_bf16(bf16 v);
  static constexpr f16 from_f8e4m3(f8e4m3 v);
  // Exact; a NaN becomes a quiet f32 NaN with its sign and the 10 payload bits
  // at the top of the f32 fraction.
  constexpr float to_f32() const;
  constexpr double to_f64() const { return to_f32(); }
};

// OCP 8-bit float E4M3 (1 sign, 4 exponent bits with bias 7, 3 fraction bits).
// No infinities; 0x7F and 0xFF are NaN; 0x7E / 0xFE are +-448.
struct f8e4m3 {
  uint8_t bits;

  static constexpr f8e4m3 from_bits(uint8_t b) { return f8e4m3{b}; }
  // Widened to f64 exactly, then from_f64.
  static constexpr f8e4m3 from_f32(float v);
  // Round to nearest, ties to even, saturating: every magnitude of 448 or more
  // (infinities included) gives +-448 (0x7E / 0xFE); magnitudes up to and
  // including 2^-10 give a zero of the same sign; NaN gives 0x7F with the NaN's
  // sign bit (0xFF when negative). No number ever gives a NaN code.
  static constexpr f8e4m3 from_f64(double v);
  // Through the exact f32 value of the source.
  static constexpr f8e4m3 from_bf16(bf16 v);
  static constexpr f8e4m3 from_f16(f16 v);
  // Exact; both NaN codes give the positive quiet NaN 0x7FFFE000.
  constexpr float to_f32() const;
  constexpr double to_f64() const { return to_f32(); }
};

static_assert(sizeof(bf16) == 2 && sizeof(f16) == 2 && sizeof(f8e4m3) == 1);
static_assert(std::is_trivial_v<bf16> && std::is_trivial_v<f16> && std::is_trivial_v<f8e4m3>);

}  // namespace tessra_core

// ---------------------------------------------------------------------------
// Inline definitions.

namespace tessra_core {
namespace detail {

// Rounds a non-negative, non-NaN f64 (its bit pattern with the sign bit clear)
// to nearest, ties to even, onto the grid of a binary format with `Mant`
// fraction bits and exponent bias `Bias`, unbounded above. Returns the target's
// magnitude bits, biased exponent << Mant | fraction. Values below the normal
// range come out as subnormals (a carry out of the subnormal fraction gives the
// smallest normal), tiny values as 0. The caller maps codes at or beyond its
// format's overflow code (infinity included, which lands there too).
template <int Mant, int Bias>
constexpr uint32_t round_f64_magnitude(uint64_t mag) {
  const int exp = static_cast<int>(mag >> 52);          // biased f64 exponent
  const int target_exp = exp - 1023 + Bias;             // biased target exponent
  const uint64_t sig = (mag & 0x000F'FFFF'FFFF'FFFFull) | (uint64_t{1} << 52);
  // Normal results keep Mant fraction bits of the 53-bit significand; subnormal
  // ones lose one more bit per step below the smallest normal exponent.
  const int shift = 52 - Mant + (target_exp < 1 ? 1 - target_exp : 0);
  if (shift > 53) return 0;  // below half the smallest subnormal (also f64 zero/subnormals)
  const uint64_t q = sig >> shift;
  const uint64_t rem = sig & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  const uint64_t r = q + ((rem > half) | ((rem == half) & (q & 1)));
  if (target_exp < 1) return static_cast<uint32_t>(r);
  // r holds the implicit bit; adding it to (exponent - 1) lets a carry out of
  // the fraction raise the exponent.
  return static_cast<uint32_t>((static_cast<uint64_t>(target_exp - 1) << Mant) + r);
}

constexpr uint32_t f8e4m3_to_f32_bits(uint8_t b) {
  if ((b & 0x7F) == 0x7F) return 0x7FFF'E000u;
  const uint32_t sign = static_cast<uint32_t>(b & 0x80) << 24;
  const uint32_t e = (b >> 3) & 0xF;
  const uint32_t m = b & 0x7;
  if (e != 0) return sign | ((e + 120) << 23) | (m << 20);
  if (m == 0) return sign;
  // Subnormal m * 2^-9: normalise so that bit 3 is the implicit one.
  const int s = std::countl_zero(m) - 28;
  return sign | (static_cast<uint32_t>(121 - s) << 23) | (((m << s) & 0x7) << 20);
}

constexpr std::array<uint32_t, 256> make_f8e4m3_table() {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = f8e4m3_to_f32_bits(static_cast<uint8_t>(i));
  return t;
}

// f32 bit patterns of all 256 E4M3 codes.
inline constexpr std::array<uint32_t, 256> kF8E4M3ToF32 = make_f8e4m3_table();

}  // namespace detail

// --- bf16 ---

constexpr bf16 bf16::from_f32(float v) {
  const uint32_t x = std::bit_cast<uint32_t>(v);
  if ((x & 0x7FFF'FFFFu) > 0x7F80'0000u) return bf16{static_cast<uint16_t>((x >> 16) | 0x0040)};
  // Round to nearest even on bit 15; the carry may run into the exponent.
  return bf16{static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1)) >> 16)};
}

constexpr bf16 bf16::from_f64(double v) {
  const uint64_t x = std::bit_cast<uint64_t>(v);
  const auto sign = static_cast<uint16_t>((x >> 48) & 0x8000);
  const uint64_t mag = x & 0x7FFF'FFFF'FFFF'FFFFull;
  if (mag > 0x7FF0'0000'0000'0000ull)
    return bf16{static_cast<uint16_t>(sign | 0x7FC0 | ((mag >> 45) & 0x7F))};
  uint32_t r = detail::round_f64_magnitude<7, 127>(mag & 0xFFFF'FFFF'0000'0000ull);
  if (r > 0x7F80) r = 0x7F80;
  return bf16{static_cast<uint16_t>(sign | r)};
}

constexpr bf16 bf16::from_f16(f16 v) { return from_f32(v.to_f32()); }
constexpr bf16 bf16::from_f8e4m3(f8e4m3 v) { return from_f32(v.to_f32()); }

constexpr float bf16::to_f32() const {
  uint32_t b = bits;
  if ((b & 0x7FFF) > 0x7F80) b |= 0x0040;
  return std::bit_cast<float>(b << 16);
}

// --- f16 ---

constexpr f16 f16::from_f32(float v) {
  const uint32_t x = std::bit_cast<uint32_t>(v);
  const uint32_t sign = (x >> 16) & 0x8000;
  const uint32_t a = x & 0x7FFF'FFFFu;
  uint32_t h;
  if (a >= 0x4780'0000u) {
    // 65536 or more, infinity, NaN.
    h = a > 0x7F80'0000u ? (0x7E00 | ((a >> 13) & 0x3FF)) : 0x7C00;
  } else if (a >= 0x3880'0000u) {
    // Normal binary16 range (2^-14 and up): rebias the exponent, round to
    // nearest even on bit 12; a carry may reach 0x7C00 (infinity).
    const uint32_t t = a - (112u << 23);
    h = (t + 0x0FFFu + ((t >> 13) & 1)) >> 13;
  } else if (a >= 0x3300'0000u) {
    // [2^-25, 2^-14): subnormal multiples of 2^-24 (2^-25 itself ties to zero).
    const uint32_t shift = 126 - (a >> 23);  // 14..24
    const uint32_t m = (a & 0x7F'FFFFu) | 0x80'0000u;
    const uint32_t q = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    h = q + ((rem > half) | ((rem == half) & (q & 1)));
  } else {
    h = 0;
  }
  return f16{static_cast<uint16_t>(sign | h)};
}

inline f16 f16::from_f64_via_f32(double v) { return from_f32(static_cast<float>(v)); }

constexpr f16 f16::from_f64_upper_word(double v) {
  const uint64_t x = std::bit_cast<uint64_t>(v);
  const auto sign = static_cast<uint16_t>((x >> 48) & 0x8000);
  const uint64_t mag = x & 0x7FFF'FFFF'FFFF'FFFFull;
  if (mag > 0x7FF0'0000'0000'0000ull)
    return f16{static_cast<uint16_t>(sign | 0x7E00 | ((mag >> 42) & 0x3FF))};
  uint32_t r = detail::round_f64_magnitude<10, 15>(mag & 0xFFFF'FFFF'0000'0000ull);
  if (r > 0x7C00) r = 0x7C00;
  return f16{static_cast<uint16_t>(sign | r)};
}


constexpr f16 f16::from_bf16(bf16 v) { return from_f32(v.to_f32()); }
constexpr f16 f16::from_f8e4m3(f8e4m3 v) { return from_f32(v.to_f32()); }

constexpr float f16::to_f32() const {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
  const uint32_t e = (bits >> 10) & 0x1F;
  const uint32_t m = bits & 0x3FF;
  uint32_t x;
  if (e == 0x1F) {
    x = 0x7F80'0000u | (m << 13) | (m != 0 ? 0x40'0000u : 0);
  } else if (e != 0) {
    x = ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    x = 0;
  } else {
    // Subnormal m * 2^-24 becomes a normal f32.
    const int s = std::countl_zero(m) - 21;
    x = (static_cast<uint32_t>(113 - s) << 23) | (((m << s) & 0x3FF) << 13);
  }
  return std::bit_cast<float>(sign | x);
}

// --- f8e4m3 ---

constexpr f8e4m3 f8e4m3::from_f64(double v) {
  const uint64_t x = std::bit_cast<uint64_t>(v);
  const auto sign = static_cast<uint8_t>((x >> 56) & 0x80);
  const uint64_t mag = x & 0x7FFF'FFFF'FFFF'FFFFull;
  if (mag > 0x7FF0'0000'0000'0000ull) return f8e4m3{static_cast<uint8_t>(sign | 0x7F)};
  // 464 is the tie between 448 (even) and the NaN code; anything that rounds
  // to 0x7F or beyond saturates.
  uint32_t r = detail::round_f64_magnitude<3, 7>(mag);
  if (r > 0x7E) r = 0x7E;
  return f8e4m3{static_cast<uint8_t>(sign | r)};
}

constexpr f8e4m3 f8e4m3::from_f32(float v) { return from_f64(static_cast<double>(v)); }
constexpr f8e4m3 f8e4m3::from_bf16(bf16 v) { return from_f32(v.to_f32()); }
constexpr f8e4m3 f8e4m3::from_f16(f16 v) { return from_f32(v.to_f32()); }

constexpr float f8e4m3::to_f32() const {
  return std::bit_cast<float>(detail::kF8E4M3ToF32[bits]);
}

}  // namespace tessra_core
