#include "support/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tessra_core {
namespace {

// The shortest round-trip digits of a finite value, without sign or point,
// and the decimal exponent of the first one: v = 0.d1d2... * 10^(exponent+1).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Digits shortest_digits(F v) {
  std::array<char, 64> buf;
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  Digits d;
  if (!sci.empty() && sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') d.digits += c;
  }
  const std::string_view exp_text = sci.substr(e_pos + 1);
  const char* first = exp_text.data();
  if (*first == '+') ++first;
  std::from_chars(first, exp_text.data() + exp_text.size(), d.exponent);
  return d;
}

// The digits in positional notation; whole numbers get ".0" when asked.
void append_positional(std::string& out, const Digits& d, bool point_zero) {
  if (d.negative) out += '-';
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(d.exponent) + 1;
  if (d.digits.size() <= int_len) {
    out += d.digits;
    out.append(int_len - d.digits.size(), '0');
    if (point_zero) out += ".0";
  } else {
    out.append(d.digits, 0, int_len);
    out += '.';
    out.append(d.digits, int_len, std::string::npos);
  }
}

// NaN and the infinities, appended; false for a finite value.
template <class F>
bool append_non_finite(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
std::string debug_text(F v) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  const Digits d = shortest_digits(v);
  const F mag = std::fabs(v);
  if (mag == 0 || (mag >= static_cast<F>(1e-4) && mag < static_cast<F>(1e16))) {
    append_positional(out, d, true);
    return out;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

template <class F>
void positional(std::string& out, F v) {
  if (append_non_finite(out, v)) return;
  append_positional(out, shortest_digits(v), false);
}

template <class F>
std::string shortest_text(F v) {
  if (std::isnan(v)) return "NaN";
  std::array<char, 64> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

std::string float_debug_text(double v) { return debug_text(v); }
std::string float_debug_text(float v) { return debug_text(v); }

void append_float_positional(std::string& out, double v) { positional(out, v); }
void append_float_positional(std::string& out, float v) { positional(out, v); }

std::string float_shortest_text(double v) { return shortest_text(v); }
std::string float_shortest_text(float v) { return shortest_text(v); }

}  // namespace tessra_core
