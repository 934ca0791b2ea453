// Text forms of the in-situ quantization types: reading a user-given name and
// writing a list of types in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tessra_core/device.h"

namespace corrin_core {

// The in-situ quantization targets, in their fixed order. Kept here until the
// quantization package's own type is merged in; only the names are needed.
enum class IsqType : uint8_t {
  Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1,
  Q2K, Q3K, Q4K, Q5K, Q6K, Q8K,
  HQQ8, HQQ4, F8E4M3,
  AFQ8, AFQ6, AFQ4, AFQ3, AFQ2,
  F8Q8, MXFP4,
};

// Display name used in every message: "q4_0", ..., "fp8" for F8E4M3, "mxfp4".
std::string_view isq_display_name(IsqType t);

// Reads an ISQ type name (letter case ignored, no trimming). A Metal device
// turns the bare bit widths 2, 3, 4, 6 and 8 into the AFQ types. On failure
// gives the message text (a plain text for the caller to wrap).
std::variant<IsqType, std::string> parse_isq_value(std::string_view text,
                                                   std::optional<tessra_core::Device> device);

// Display names joined by ", ".
std::string format_isq_types(std::span<const IsqType> types);

}  // namespace corrin_core
