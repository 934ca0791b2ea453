#include "topology/isq_names.h"

#include <array>
#include <cctype>

namespace corrin_core {
namespace {

constexpr std::array<std::string_view, 22> kNames = {
    "q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q8_1", "q2k",  "q3k",  "q4k",  "q5k", "q6k",
    "q8k",  "hqq8", "hqq4", "fp8",  "afq8", "afq6", "afq4", "afq3", "afq2", "f8q8", "mxfp4"};

}  // namespace

std::string_view isq_display_name(IsqType t) { return kNames[static_cast<std::size_t>(t)]; }

std::variant<IsqType, std::string> parse_isq_value(std::string_view text,
                                                   std::optional<tessra_core::Device> device) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool metal = device && device->is_metal();
  if (lower.size() == 1) {
    switch (lower[0]) {
      case '2': return metal ? IsqType::AFQ2 : IsqType::Q2K;
      case '3': return metal ? IsqType::AFQ3 : IsqType::Q3K;
      case '4': return metal ? IsqType::AFQ4 : IsqType::Q4K;
      case '5': return IsqType::Q5K;
      case '6': return metal ? IsqType::AFQ6 : IsqType::Q6K;
      case '8': return metal ? IsqType::AFQ8 : IsqType::Q8_0;
      default: break;
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (lower == kNames[i]) return static_cast<IsqType>(i);
  return "ISQ type " + std::string(text) +
         " unknown, choose one of `2`, `3`, `4`, `5`, `6`, `8`, `Q4_0`, `Q4_1`, `Q5_0`, `Q5_1`, "
         "`Q8_0`, `Q8_1`, `Q2K`, `Q3K`, `Q4K`, `Q5K`, `Q6K`, `Q8K`, `HQQ8`, `HQQ4`, `FP8`, "
         "`AFQ8`, `AFQ6`, `AFQ4`, `AFQ3`, `AFQ2`, `F8Q8`, `MXFP4`.";
}

std::string format_isq_types(std::span<const IsqType> types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += isq_display_name(types[i]);
  }
  return out;
}

}  // namespace corrin_core
