// UTF-8 decoding for message text that arrives a few bytes at a time.
#pragma once

#include <string>
#include <string_view>

namespace harmony {

// `bytes` with each maximal invalid subsequence replaced by U+FFFD. With
// `hold_tail`, an unfinished but so far valid character at the very end is
// left out instead, so the result only ever grows as bytes are appended.
std::string utf8_lossy(std::string_view bytes, bool hold_tail);

}  // namespace harmony
