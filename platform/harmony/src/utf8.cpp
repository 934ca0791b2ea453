#include "utf8.h"

#include <cstddef>
#include <cstdint>

namespace harmony {

namespace {

// Length of the well-formed sequence at s[i] (1..4), or 0 when it is not one;
// `valid` gets the length of its longest valid prefix (at least 1) and
// `truncated` tells whether the text ended inside that prefix.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& valid, bool& truncated) {
  const auto c = static_cast<uint8_t>(s[i]);
  valid = 1;
  truncated = false;
  if (c < 0x80) return 1;
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      truncated = true;
      return 0;
    }
    const auto x = static_cast<uint8_t>(s[i + k]);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    valid = k + 1;
  }
  return need;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes, bool hold_tail) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid = 1;
    bool truncated = false;
    const std::size_t n = sequence_at(bytes, i, valid, truncated);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    if (truncated && hold_tail) break;
    out += "\xEF\xBF\xBD";
    i += valid;
  }
  return out;
}

}  // namespace harmony
