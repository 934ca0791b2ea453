// The closed set of element types the tensor library stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessra_core {

// Stored in one byte; the numbering also orders the CPU storage variants and
// the first ten values are the tags of Scalar. The last four are storage-only:
// no typed elements, no arithmetic.
enum class DType : uint8_t {
  U8,
  U32,
  I16,
  I32,
  I64,
  BF16,
  F16,
  F32,
  F64,
  F8E4M3,
  F6E2M3,
  F6E3M2,
  F4,
  F8E8M0,
};

inline constexpr std::size_t kDTypeCount = 14;
// The ten element types with a typed representation and arithmetic.
inline constexpr std::size_t kComputableDTypeCount = 10;

// The three functions below are total over the fourteen variants; a value
// outside the enumeration (a cast from unchecked bytes) is a broken invariant
// and throws Panic.

// Debug text: the variant name exactly ("U8", "BF16", ...). Used by error messages.
std::string_view to_string(DType dtype);
// Lower-case name ("u8", "bf16", ...), what a printed tensor shows.
std::string_view text_name(DType dtype);
// Size of one element in bytes; 0 for the packed sub-byte types F6E2M3, F6E3M2, F4.
std::size_t byte_size(DType dtype);

constexpr bool is_storage_only(DType d) { return static_cast<uint8_t>(d) >= 10; }
constexpr bool is_int(DType d) { return static_cast<uint8_t>(d) <= 4; }
constexpr bool is_float(DType d) {
  return static_cast<uint8_t>(d) >= 5 && static_cast<uint8_t>(d) <= 9;
}

}  // namespace tessra_core
