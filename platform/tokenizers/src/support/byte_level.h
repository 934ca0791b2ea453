// GPT-2's byte-level alphabet: every byte value written as one printable
// character, so that any byte string has exactly one text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tokenizers::byte_level {

// The character (as UTF-8) that stands for byte `b`.
std::string_view char_of(uint8_t b);
// The byte a character stands for, or -1 when it is not in the alphabet.
int byte_of(uint32_t cp);
// Appends the byte-level form of `bytes`.
void append_encoded(std::string& out, std::string_view bytes);
std::string encode(std::string_view bytes);

}  // namespace tokenizers::byte_level
