// White-space trimming of UTF-8 text: white space is the Unicode White_Space
// property; an invalid byte counts as one character that is not white space.
#pragma once

#include <string_view>

namespace tamsin_agent::text {

std::string_view trim(std::string_view s);

}  // namespace tamsin_agent::text
