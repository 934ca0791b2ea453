#include "tessra_core/scalar.h"

#include <cstdlib>
#include <string_view>

#include "support/number_text.h"


namespace tessra_core {
namespace {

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
