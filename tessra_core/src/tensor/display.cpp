// The debug text of a tensor.
#include "tessra_core/display.h"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/number_text.h"
#include "tessra_core/tensor.h"

namespace tessra_core {
namespace {

template <class T>
void append_value(std::string& out, T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    append_float_positional(out, v);
  } else if constexpr (std::is_same_v<T, bf16> || std::is_same_v<T, f16> ||
                       std::is_same_v<T, f8e4m3>) {
    append_float_positional(out, v.to_f32());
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
