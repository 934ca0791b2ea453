// Texts of floating-point values. Every form writes the shortest digits that
// read back to the same value; the fixed-notation conversion of the standard
// library is not used because for large values it prints the exact binary
// value (1e20f would read 100000002004087734272) instead.
#pragma once

#include <string>

namespace tessra_core {

// Debug text: "NaN", "inf", "-inf"; plain positional notation with at least
// one fractional digit ("1.0", "0.001") for zero and 1e-4 <= |v| < 1e16;
// exponent form ("1e-7", "-2.5e16") otherwise.
[[nodiscard]] std::string float_debug_text(double v);
[[nodiscard]] std::string float_debug_text(float v);

// Appends "NaN", "inf", "-inf", or the value in plain positional notation at
// any magnitude, without a fractional part on whole numbers: 1e20 gives a 1
// and twenty zeros, 1e-7 gives 0.0000001, 2 gives 2.
void append_float_positional(std::string& out, double v);
void append_float_positional(std::string& out, float v);

// The standard library's shortest text (positional or exponent form,
// whichever is shorter, "1e+20"), with "NaN" for any NaN.
[[nodiscard]] std::string float_shortest_text(double v);
[[nodiscard]] std::string float_shortest_text(float v);

}  // namespace tessra_core
