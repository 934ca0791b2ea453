// The small float value types: bfloat16, IEEE binary16 and OCP E4M3. Each is a
// plain value holding its bit pattern; conversions are exact to the formats'
// rounding, NaN and saturation rules and are inline because kernels call them
// per element.
#pragma once

#include <cstdint>

namespace tessra_core {

struct bf16 {
  uint16_t bits = 0;

  static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
  // Round to nearest, ties to even; overflow gives infinity; NaN keeps its sign
  // and top mantissa bits with the quiet bit (0x0040) set.
  static inline bf16 from_f32(float v);
  static inline bf16 from_f64(double v);
  inline float to_f32() const;
  inline double to_f64() const { return to_f32(); }
};

struct f16 {
  uint16_t bits = 0;

  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  // Round to nearest, ties to even; magnitudes of 65520 and above give infinity;
  // NaN keeps its sign and top mantissa bits with the quiet bit (0x0200) set.
  static inline f16 from_f32(float v);
  static inline f16 from_f64(double v);
  inline float to_f32() const;
  inline double to_f64() const { return to_f32(); }
};

struct f8e4m3 {
  uint8_t bits = 0;

  static constexpr f8e4m3 from_bits(uint8_t b) { return f8e4m3{b}; }
  // Round to nearest, ties to even, saturating at +-448; NaN gives 0x7F/0xFF.
  static inline f8e4m3 from_f32(float v);
  static inline f8e4m3 from_f64(double v);
  inline float to_f32() const;
  inline double to_f64() const { return to_f32(); }
};

}  // namespace tessra_core

// Inline definitions follow (kept below the declarations so the header reads
// as an interface first).
