#include "corrin_quant/uqff.h"

#include <cstring>

#include "tessra_core/half.h"

namespace corrin_quant {

using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Tensor;

namespace {

template <class T>
Result<std::vector<uint8_t>> raw_bytes(const Tensor& flat) {
  const std::vector<T> v = TRY(flat.to_vec1<T>());
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), v.data(), out.size());  // x86-64: little-endian
  return out;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Result<UqffTensor> UqffTensor::from_tensor(std::string name, const Tensor& t) {
  const Tensor flat = TRY(t.flatten_all());
  std::vector<uint8_t> data;
  switch (t.dtype()) {
    case DType::U8: data = TRY(raw_bytes<uint8_t>(flat)); break;
    case DType::U32: data = TRY(raw_bytes<uint32_t>(flat)); break;
    case DType::I16: data = TRY(raw_bytes<int16_t>(flat)); break;
    case DType::I32: data = TRY(raw_bytes<int32_t>(flat)); break;
    case DType::I64: data = TRY(raw_bytes<int64_t>(flat)); break;
    case DType::BF16: data = TRY(raw_bytes<tessra_core::bf16>(flat)); break;
    case DType::F16: data = TRY(raw_bytes<tessra_core::f16>(flat)); break;
    case DType::F32: data = TRY(raw_bytes<float>(flat)); break;
    case DType::F64: data = TRY(raw_bytes<double>(flat)); break;
    case DType::F8E4M3: data = TRY(raw_bytes<tessra_core::f8e4m3>(flat)); break;
    default:
      return tl::unexpected(Error::msg("Unsupported UQFF safetensors dtype: " +
                                       std::string(tessra_core::to_string(t.dtype()))));
  }
  return UqffTensor{std::move(name), t.dtype(), t.dims(), std::move(data)};
}

UqffTensor UqffTensor::u8_scalar(std::string name, uint8_t value) {
  return UqffTensor{std::move(name), DType::U8, {}, {value}};
}

UqffTensor UqffTensor::u32_scalar(std::string name, uint32_t value) {
  std::vector<uint8_t> data;
  put_u32(data, value);
  return UqffTensor{std::move(name), DType::U32, {}, std::move(data)};
}

UqffTensor UqffTensor::u32_list(std::string name, const std::vector<uint32_t>& values) {
  std::vector<uint8_t> data;
  for (uint32_t v : values) put_u32(data, v);
  return UqffTensor{std::move(name), DType::U32, {values.size()}, std::move(data)};
}

UqffTensor UqffTensor::u8_bytes(std::string name, std::vector<uint8_t> bytes) {
  const std::size_t n = bytes.size();
  return UqffTensor{std::move(name), DType::U8, {n}, std::move(bytes)};
}

}  // namespace corrin_quant
