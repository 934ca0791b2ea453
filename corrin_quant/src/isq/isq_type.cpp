#include "corrin_quant/isq_type.h"

#include <array>
#include <string>

namespace corrin_quant {

using tessra_core::DType;
using tessra_core::Error;
using tessra_core::GgmlDType;
using tessra_core::Result;

namespace {

struct Row {
  std::string_view member;
  std::string_view display;
};

constexpr std::array<Row, kIsqTypeCount> kRows = {{
    {"Q4_0", "q4_0"},   {"Q4_1", "q4_1"}, {"Q5_0", "q5_0"}, {"Q5_1", "q5_1"}, {"Q8_0", "q8_0"},
    {"Q8_1", "q8_1"},   {"Q2K", "q2k"},   {"Q3K", "q3k"},   {"Q4K", "q4k"},   {"Q5K", "q5k"},
    {"Q6K", "q6k"},     {"Q8K", "q8k"},   {"HQQ8", "hqq8"}, {"HQQ4", "hqq4"}, {"F8E4M3", "fp8"},
    {"AFQ8", "afq8"},   {"AFQ6", "afq6"}, {"AFQ4", "afq4"}, {"AFQ3", "afq3"}, {"AFQ2", "afq2"},
    {"F8Q8", "f8q8"},   {"MXFP4", "mxfp4"},
}};

constexpr std::size_t index_of(IsqType t) { return static_cast<std::size_t>(t); }

// ceil(values * s / bytes): bytes of the source that one byte of a block with
// `values` values in `bytes` bytes stands for.
std::size_t block_factor(std::size_t values, std::size_t bytes, std::size_t s) {
  return (values * s + bytes - 1) / bytes;
}

// Replaces each byte that does not start or continue a well-formed UTF-8
// sequence with U+FFFD, so a message can show what was given.
std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t c = bytes[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(IsqType t) { return kRows[index_of(t)].display; }
std::string_view member_name(IsqType t) { return kRows[index_of(t)].member; }

std::optional<GgmlDType> ggml_dtype(IsqType t) {
  const std::size_t i = index_of(t);
  if (i > index_of(IsqType::Q8K)) return std::nullopt;
  // The block formats follow F32, F16 and BF16 in GgmlDType.
  return static_cast<GgmlDType>(i + 3);
}

Result<IsqType> isq_type_try_from(GgmlDType t) {
  const auto i = static_cast<std::size_t>(t);
  if (i < 3) return tl::unexpected(Error::msg("Expected valid GGML ISQ type."));
  return static_cast<IsqType>(i - 3);
}

std::size_t pack_factor(IsqType t, DType source) {
  const std::size_t s = tessra_core::byte_size(source);
  switch (t) {
    case IsqType::Q4_0:
    case IsqType::AFQ4:
      return block_factor(32, 18, s);
    case IsqType::Q4_1:
      return block_factor(32, 20, s);
    case IsqType::Q5_0:
      return block_factor(32, 22, s);
    case IsqType::Q5_1:
      return block_factor(32, 24, s);
    case IsqType::Q8_0:
    case IsqType::AFQ8:
      return block_factor(32, 34, s);
    case IsqType::Q8_1:
      return block_factor(32, 36, s);
    case IsqType::F8Q8:
      return block_factor(32, 33, s);
    case IsqType::Q2K:
    case IsqType::AFQ2:
      return block_factor(256, 84, s);
    case IsqType::Q3K:
    case IsqType::AFQ3:
      return block_factor(256, 110, s);
    case IsqType::Q4K:
      return block_factor(256, 144, s);
    case IsqType::Q5K:
      return block_factor(256, 176, s);
    case IsqType::Q6K:
    case IsqType::AFQ6:
      return block_factor(256, 210, s);
    case IsqType::Q8K:
      return block_factor(256, 292, s);
    case IsqType::HQQ8:
    case IsqType::F8E4M3:
      return 2;
    case IsqType::HQQ4:
      return 4;
    case IsqType::MXFP4:
      return 3;
  }
  throw tessra_core::Panic("IsqType out of range");
}

Result<IsqType> isq_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kIsqTypeCount; ++i) {
    if (kRows[i].member == name) return static_cast<IsqType>(i);
  }
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kIsqTypeCount; ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(kRows[i].member) + "`";
  }
  return tl::unexpected(Error::msg(text));
}

Result<IsqType> isq_type_from_bytes(std::span<const uint8_t> name) {
  return isq_type_from_name(lossy_utf8(name));
}

Result<IsqType> isq_type_from_index(uint64_t index) {
  if (index < kIsqTypeCount) return static_cast<IsqType>(index);
  return tl::unexpected(Error::msg("invalid value: integer `" + std::to_string(index) +
                                   "`, expected variant index 0 <= i < 22"));
}

Error isq_type_invalid_type(std::string_view what) {
  return Error::msg("invalid type: " + std::string(what) + ", expected variant identifier");
}

Result<std::vector<IsqType>> isq_types_from_names(std::span<const std::string_view> names) {
  std::vector<IsqType> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.push_back(TRY(isq_type_from_name(n)));
  return out;
}

std::vector<IsqType> expand(IsqBits bits) {
  switch (bits) {
    case IsqBits::Two:
      return {IsqType::Q2K, IsqType::AFQ2};
    case IsqBits::Three:
      return {IsqType::Q3K, IsqType::AFQ3};
    case IsqBits::Four:
      return {IsqType::Q4K, IsqType::AFQ4};
    case IsqBits::Five:
      return {IsqType::Q5K};
    case IsqBits::Six:
      return {IsqType::Q6K, IsqType::AFQ6};
    case IsqBits::Eight:
      return {IsqType::Q8_0, IsqType::AFQ8};
  }
  throw tessra_core::Panic("IsqBits out of range");
}

std::optional<IsqBits> isq_bits_from_text(std::string_view text) {
  if (text == "2") return IsqBits::Two;
  if (text == "3") return IsqBits::Three;
  if (text == "4") return IsqBits::Four;
  if (text == "5") return IsqBits::Five;
  if (text == "6") return IsqBits::Six;
  if (text == "8") return IsqBits::Eight;
  return std::nullopt;
}

}  // namespace corrin_quant
