// UTF-8 helpers of the streaming path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corrin_core {

// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::span<const uint8_t> bytes);

// Decodes bytes, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) {
  return utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// True when the text ends with U+FFFD.
bool ends_with_replacement(std::string_view text);

// The text without its leading, trailing or surrounding Unicode white space.
// Bytes that are not UTF-8 count as text.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace corrin_core
