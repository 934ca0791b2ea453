// UTF-8 checks and repairs. Valid means the standard's strict form: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizers::utf8 {

// Length of the valid sequence starting at s[i], or 0 when it is invalid or
// cut short by the end.
std::size_t sequence_length(std::string_view s, std::size_t i);
// Offset of the first byte that does not start a valid sequence.
std::optional<std::size_t> first_invalid(std::string_view s);
// Decodes the character at s[i], which must start a valid sequence.
uint32_t decode(std::string_view s, std::size_t i, std::size_t* len);
void append(std::string& out, uint32_t cp);
// Length of the longest prefix of `s` that does not end inside a
// character that the following bytes could still complete.
std::size_t complete_prefix(std::string_view s);
// Appends `s`, each maximal invalid part replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view s);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace tokenizers::utf8
