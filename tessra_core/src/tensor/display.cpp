// The debug text of a tensor.
#include "tessra_core/display.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessra_core/tensor.h"

namespace tessra_core {
namespace {

// The shortest round-trip digits of v (scientific form), laid out in plain
// positional notation: 1e20 gives a 1 and twenty zeros, 1e-7 gives
// 0.0000001. Fixed-notation conversion is not used because for large values
// it prints the exact binary value (1e20f would read 100000002004087734272)
// instead of the shortest digits.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::array<char, 64> buf;
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  const char* first = exp_text.data();
  if (*first == '+') ++first;
  std::from_chars(first, exp_text.data() + exp_text.size(), exponent);

  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
}

template <class T>
void append_value(std::string& out, T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    append_float(out, v);
  } else if constexpr (std::is_same_v<T, bf16> || std::is_same_v<T, f16> ||
                       std::is_same_v<T, f8e4m3>) {
    append_float(out, v.to_f32());
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    out += std::to_string(static_cast<unsigned>(v));
  } else {
    out += std::to_string(v);
  }
}

// The values of a rank-0 or rank-1 tensor; nothing when they cannot be read.
template <class T>
void append_values(std::string& out, const Tensor& t) {
  if (t.rank() == 0) {
    if (const Result<T> v = t.to_scalar<T>()) append_value(out, *v);
    return;
  }
  const Result<std::vector<T>> values = t.to_vec1<T>();
  if (!values) return;
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i > 0) out += ", ";
    append_value(out, (*values)[i]);
  }
}

}  // namespace

std::string to_string(const Tensor& tensor) {
  std::string out = "Tensor[";
  const DType dtype = tensor.dtype();
  if (is_storage_only(dtype)) {
    out += to_string(tensor.shape());
    out += "; dtype=";
    out += text_name(dtype);
    out += ", unsupported dummy type]";
    return out;
  }

  const std::size_t rank = tensor.rank();
  if (rank == 0 || (rank == 1 && tensor.dims()[0] <= 9)) {
    switch (dtype) {
      case DType::U8: append_values<uint8_t>(out, tensor); break;
      case DType::U32: append_values<uint32_t>(out, tensor); break;
      case DType::I16: append_values<int16_t>(out, tensor); break;
      case DType::I32: append_values<int32_t>(out, tensor); break;
      case DType::I64: append_values<int64_t>(out, tensor); break;
      case DType::BF16: append_values<bf16>(out, tensor); break;
      case DType::F16: append_values<f16>(out, tensor); break;
      case DType::F32: append_values<float>(out, tensor); break;
      case DType::F64: append_values<double>(out, tensor); break;
      case DType::F8E4M3: append_values<f8e4m3>(out, tensor); break;
      default: break;
    }
  } else {
    out += "dims ";
    const auto& dims = tensor.dims();
    for (std::size_t i = 0; i < dims.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(dims[i]);
    }
  }
  out += "; ";
  out += text_name(dtype);
  out += "]";
  return out;
}

}  // namespace tessra_core
