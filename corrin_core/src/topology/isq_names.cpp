#include "topology/isq_names.h"

#include <cctype>
#include <vector>

namespace corrin_core {

std::variant<IsqType, std::string> parse_isq_value(std::string_view text,
                                                   std::optional<tessra_core::Device> device) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A bare bit width: the first candidate is the portable block format, the
  // last the one Metal prefers (5 has only one).
  if (auto bits = corrin_quant::isq_bits_from_text(lower)) {
    const std::vector<IsqType> candidates = corrin_quant::expand(*bits);
    const bool metal = device && device->is_metal();
    return metal ? candidates.back() : candidates.front();
  }
  for (std::size_t i = 0; i < corrin_quant::kIsqTypeCount; ++i) {
    const auto t = static_cast<IsqType>(i);
    if (lower == corrin_quant::to_string(t)) return t;
  }
  return "ISQ type " + std::string(text) +
         " unknown, choose one of `2`, `3`, `4`, `5`, `6`, `8`, `Q4_0`, `Q4_1`, `Q5_0`, `Q5_1`, "
         "`Q8_0`, `Q8_1`, `Q2K`, `Q3K`, `Q4K`, `Q5K`, `Q6K`, `Q8K`, `HQQ8`, `HQQ4`, `FP8`, "
         "`AFQ8`, `AFQ6`, `AFQ4`, `AFQ3`, `AFQ2`, `F8Q8`, `MXFP4`.";
}

std::string format_isq_types(std::span<const IsqType> types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += corrin_quant::to_string(types[i]);
  }
  return out;
}

}  // namespace corrin_core
