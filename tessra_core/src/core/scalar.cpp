#include "tessra_core/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>


namespace tessra_core {
namespace {

// Debug text of a float: shortest digits that read back to the same value;
// fixed notation with at least one fractional digit for 1e-4 <= |v| < 1e16
// and for zero, exponent notation (1e-5, 2.5e16) otherwise.
template <class F>
std::string float_debug_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  const F mag = std::fabs(v);
  const bool fixed = mag == 0 || (mag >= static_cast<F>(1e-4) && mag < static_cast<F>(1e16));
  if (!fixed) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

template <class T>
std::string value_debug_text(T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return float_debug_text(v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    return float_debug_text(v.to_f32());
  }
}

}  // namespace

Result<Scalar> Scalar::one(DType dtype) {
  switch (dtype) {
    case DType::U8: return Scalar(uint8_t{1});
    case DType::U32: return Scalar(uint32_t{1});
    case DType::I16: return Scalar(int16_t{1});
    case DType::I32: return Scalar(int32_t{1});
    case DType::I64: return Scalar(int64_t{1});
    case DType::BF16: return Scalar(bf16::from_bits(0x3F80));
    case DType::F16: return Scalar(f16::from_bits(0x3C00));
    case DType::F32: return Scalar(1.0f);
    case DType::F64: return Scalar(1.0);
    case DType::F8E4M3: return Scalar(f8e4m3::from_bits(0x38));
    case DType::F6E2M3:
    case DType::F6E3M2:
    case DType::F4:
    case DType::F8E8M0: break;
  }
  return tl::unexpected(
      Error::msg("Cannot create one scalar for dummy type " + std::string(to_string(dtype))));
}

std::string to_string(const Scalar& s) {
  std::string out(to_string(s.dtype()));
  out += '(';
  out += s.visit([](auto v) { return value_debug_text(v); });
  out += ')';
  return out;
}

}  // namespace tessra_core
