// UqffTensor: one named tensor a layer hands to the quantized-weight-file
// writer, with the helpers that build the records layers emit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_quant {

struct UqffTensor {
  std::string name;
  tessra_core::DType dtype;
  std::vector<std::size_t> shape;
  std::vector<uint8_t> data;  // little-endian element bytes, row-major

  // The tensor's type, shape and flattened raw bytes (views are read in
  // row-major order). Types the file format has no code for (the sub-byte
  // storage-only types and F8E8M0) fail with "Unsupported UQFF safetensors
  // dtype: {dtype}".
  [[nodiscard]] static tessra_core::Result<UqffTensor> from_tensor(std::string name,
                                                                   const tessra_core::Tensor& t);
  // A U8 scalar, a U32 scalar and a one-dimensional U32 list.
  static UqffTensor u8_scalar(std::string name, uint8_t value);
  static UqffTensor u32_scalar(std::string name, uint32_t value);
  static UqffTensor u32_list(std::string name, const std::vector<uint32_t>& values);
  // One-dimensional U8 bytes.
  static UqffTensor u8_bytes(std::string name, std::vector<uint8_t> bytes);
};

}  // namespace corrin_quant
