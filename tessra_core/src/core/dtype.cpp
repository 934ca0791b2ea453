#include "tessra_core/dtype.h"

#include <string>

#include "tessra_core/result.h"

namespace tessra_core {
namespace {

struct DTypeInfo {
  std::string_view name;
  std::string_view text_name;
  std::size_t byte_size;
};

// Indexed by the DType value.
constexpr DTypeInfo kDTypes[kDTypeCount] = {
    {"U8", "u8", 1},         {"U32", "u32", 4},       {"I16", "i16", 2},
    {"I32", "i32", 4},       {"I64", "i64", 8},       {"BF16", "bf16", 2},
    {"F16", "f16", 2},       {"F32", "f32", 4},       {"F64", "f64", 8},
    {"F8E4M3", "f8e4m3", 1}, {"F6E2M3", "f6e2m3", 0}, {"F6E3M2", "f6e3m2", 0},
    {"F4", "f4", 0},         {"F8E8M0", "f8e8m0", 1},
};

const DTypeInfo& info(DType dtype) {
  const auto i = static_cast<std::size_t>(dtype);
  // Every DType the library makes is in range; anything else is a value cast
  // from unchecked bytes somewhere.
  if (i >= kDTypeCount) throw Panic("invalid DType value " + std::to_string(i));
  return kDTypes[i];
}

}  // namespace

std::string_view to_string(DType dtype) { return info(dtype).name; }
std::string_view text_name(DType dtype) { return info(dtype).text_name; }
std::size_t byte_size(DType dtype) { return info(dtype).byte_size; }

}  // namespace tessra_core
