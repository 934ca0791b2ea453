// Text forms of the in-situ quantization types: reading a user-given name and
// writing a list of types in messages. The type itself and its display names
// belong to the quantization package.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "corrin_quant/isq_type.h"
#include "tessra_core/device.h"

namespace corrin_core {

using corrin_quant::IsqType;

// Reads an ISQ type name (letter case ignored, no trimming). A Metal device
// turns the bare bit widths 2, 3, 4, 6 and 8 into the AFQ types. On failure
// gives the message text (a plain text for the caller to wrap).
std::variant<IsqType, std::string> parse_isq_value(std::string_view text,
                                                   std::optional<tessra_core::Device> device);

// Display names joined by ", ".
std::string format_isq_types(std::span<const IsqType> types);

}  // namespace corrin_core
