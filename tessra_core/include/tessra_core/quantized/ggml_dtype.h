// The element types a quantized tensor can hold: plain f32, f16 and bf16, and
// the twelve published GGML block formats, with the per-type constants of the
// GGUF/GGML file formats (type code, values per block, bytes per block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessra_core/error.h"

namespace tessra_core {

// One byte; compared by variant. The declaration order is not the file type
// code: use ggml_type_code() for that.
enum class GgmlDType : uint8_t {
  F32,
  F16,
  BF16,
  Q4_0,
  Q4_1,
  Q5_0,
  Q5_1,
  Q8_0,
  Q8_1,
  Q2K,
  Q3K,
  Q4K,
  Q5K,
  Q6K,
  Q8K,
};

inline constexpr std::size_t kGgmlDTypeCount = 15;

namespace detail {
struct GgmlDTypeRow {
  std::string_view name;
  uint32_t type_code;
  std::size_t block_size;
  std::size_t block_bytes;
  std::size_t alignment;
};

// Indexed by the enum's value; kept in declaration order.
inline constexpr GgmlDTypeRow kGgmlDTypeTable[kGgmlDTypeCount] = {
    {"F32", 0, 1, 4, 4},       {"F16", 1, 1, 2, 2},       {"BF16", 30, 1, 2, 2},
    {"Q4_0", 2, 32, 18, 2},    {"Q4_1", 3, 32, 20, 2},    {"Q5_0", 6, 32, 22, 2},
    {"Q5_1", 7, 32, 24, 2},    {"Q8_0", 8, 32, 34, 2},    {"Q8_1", 9, 32, 36, 2},
    {"Q2K", 10, 256, 84, 2},   {"Q3K", 11, 256, 110, 2},  {"Q4K", 12, 256, 144, 2},
    {"Q5K", 13, 256, 176, 2},  {"Q6K", 14, 256, 210, 2},  {"Q8K", 15, 256, 292, 4},
};

constexpr const GgmlDTypeRow& ggml_row(GgmlDType t) {
  return kGgmlDTypeTable[static_cast<std::size_t>(t)];
}
}  // namespace detail

// Debug text: exactly the variant name ("Q4K", "BF16", ...). Used by messages.
constexpr std::string_view to_string(GgmlDType t) { return detail::ggml_row(t).name; }
// The type code of GGUF and GGML files (the published GGML type enumeration).
constexpr uint32_t ggml_type_code(GgmlDType t) { return detail::ggml_row(t).type_code; }
// Values one block holds: 1 for the plain types, 32 or 256 for block formats.
constexpr std::size_t block_size(GgmlDType t) { return detail::ggml_row(t).block_size; }
// Bytes of one block (of one value for the plain types).
constexpr std::size_t block_bytes(GgmlDType t) { return detail::ggml_row(t).block_bytes; }
// Alignment the storage of this type needs.
constexpr std::size_t block_alignment(GgmlDType t) { return detail::ggml_row(t).alignment; }

// The type whose GGUF/GGML file type code is `code`. Codes without a type here
// (4, 5, 16 to 29, 31 and above) fail with "unknown dtype for tensor {code}".
[[nodiscard]] inline Result<GgmlDType> ggml_dtype_from_u32(uint32_t code) {
  for (std::size_t i = 0; i < kGgmlDTypeCount; ++i) {
    if (detail::kGgmlDTypeTable[i].type_code == code) return static_cast<GgmlDType>(i);
  }
  return tl::unexpected(Error::msg("unknown dtype for tensor " + std::to_string(code)));
}

// cpu_zeros and from_data, which build CPU storages of a type, are declared
// with the storage interface in quantized/quantized.h.

}  // namespace tessra_core
