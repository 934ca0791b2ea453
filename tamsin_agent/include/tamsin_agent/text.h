// Text helpers of the chat agent and the application's stores and turns:
// characters are Unicode scalar values of UTF-8 text, white space is the
// Unicode White_Space property. Invalid UTF-8 bytes count as one character
// each and are never white space, so no input can make these helpers fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsin_agent::text {

// Decodes the character at byte `pos`; `len` receives its byte length (1 for
// an invalid byte).
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len);

bool is_white_space(char32_t c);

// Number of characters.
std::size_t char_count(std::string_view s);

// The first `n` characters.
std::string_view take_chars(std::string_view s, std::size_t n);

// Removes white space at both ends / at the end only.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// Collapses every run of white space to one space and drops it at both ends.
std::string one_line(std::string_view s);

// Number of maximal runs of characters that are not white space.
std::size_t word_count(std::string_view s);

bool valid_utf8(std::string_view s);

// Largest character boundary at or before `pos`.
std::size_t floor_boundary(std::string_view s, std::size_t pos);

}  // namespace tamsin_agent::text
