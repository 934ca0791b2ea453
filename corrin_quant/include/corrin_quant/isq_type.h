// IsqType: the formats a layer's weight can be quantized to while a model
// loads (in-situ quantization), is re-quantized, or is written as quantized
// artefacts; and IsqBits, the bit-width shorthand that expands to candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/quantized/ggml_dtype.h"

namespace corrin_quant {

// The member's position is its index (what a configuration may give as an
// unsigned number). The first twelve are the GGML block formats in GgmlDType
// order.
enum class IsqType : uint8_t {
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
  HQQ8,
  HQQ4,
  F8E4M3,
  AFQ8,
  AFQ6,
  AFQ4,
  AFQ3,
  AFQ2,
  F8Q8,
  MXFP4,
};

inline constexpr std::size_t kIsqTypeCount = 22;

// The lower-case display name ("q4k", "fp8" for F8E4M3, "mxfp4"): shown in
// messages and used in artefact file names.
std::string_view to_string(IsqType t);
// The member name exactly as written in configuration files ("Q4K", "F8E4M3").
std::string_view member_name(IsqType t);

// The GGML block format of Q4_0 .. Q8K; none for the other members.
std::optional<tessra_core::GgmlDType> ggml_dtype(IsqType t);

// The member of the same name for a GGML block format; F32, F16 and BF16 fail
// with "Expected valid GGML ISQ type.".
[[nodiscard]] tessra_core::Result<IsqType> isq_type_try_from(tessra_core::GgmlDType t);

// How many bytes of a `source` weight one byte of the quantized format stands
// for, rounded up (0 for the sub-byte storage-only source types under the
// block formats). Used to estimate the memory of quantized models.
std::size_t pack_factor(IsqType t, tessra_core::DType source);

// Reading a member from a configuration value (e.g. an element of a TOML array
// of strings). The messages are the configuration reader's:
//  - a name: the member name with the same capitals, else
//    "unknown variant `{name}`, expected one of `Q4_0`, `Q4_1`, ..., `MXFP4`";
//  - the same name delivered as bytes (bytes that are not UTF-8 are shown with
//    replacement characters);
//  - an unsigned index 0..21, else
//    "invalid value: integer `{i}`, expected variant index 0 <= i < 22";
//  - any other value (a signed integer, a table, ...), described the reader's
//    way (e.g. "integer `8`"): "invalid type: {what}, expected variant identifier".
[[nodiscard]] tessra_core::Result<IsqType> isq_type_from_name(std::string_view name);
[[nodiscard]] tessra_core::Result<IsqType> isq_type_from_bytes(std::span<const uint8_t> name);
[[nodiscard]] tessra_core::Result<IsqType> isq_type_from_index(uint64_t index);
tessra_core::Error isq_type_invalid_type(std::string_view what);
// A list of names read element by element, in order; the first failure is returned.
[[nodiscard]] tessra_core::Result<std::vector<IsqType>> isq_types_from_names(
    std::span<const std::string_view> names);

// Bit widths 2, 3, 4, 5, 6 and 8 (there is no 7).
enum class IsqBits : uint8_t { Two, Three, Four, Five, Six, Eight };

// Candidate types, preferred first: 2 -> Q2K, AFQ2; 3 -> Q3K, AFQ3; 4 -> Q4K,
// AFQ4; 5 -> Q5K; 6 -> Q6K, AFQ6; 8 -> Q8_0, AFQ8.
std::vector<IsqType> expand(IsqBits bits);
// The width for a one-character text "2", "3", "4", "5", "6" or "8".
std::optional<IsqBits> isq_bits_from_text(std::string_view text);

}  // namespace corrin_quant
