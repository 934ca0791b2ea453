#include "sequence/utf8.h"

namespace corrin_core {

namespace {

// Bytes of the well-formed sequence starting at bytes[i] (1..4), or 0 when
// the sequence is invalid; `consumed` gets the length of its maximal valid
// prefix (at least 1), which one replacement character stands for.
std::size_t sequence_at(std::span<const uint8_t> b, std::size_t i, std::size_t& consumed) {
  const uint8_t c = b[i];
  consumed = 1;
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
    if (i + k >= b.size()) return 0;
    const uint8_t x = b[i + k];
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    consumed = k + 1;
  }
  return need;
}

// The code point of the well-formed sequence at s[i] and its length, or
// nothing (len 0) when the bytes there are not one.
uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t consumed = 0;
  const auto b = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  len = sequence_at(b, i, consumed);
  const auto c = static_cast<uint8_t>(s[i]);
  switch (len) {
    case 1: return c;
    case 2: return ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
    case 3:
      return ((c & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
             (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
    case 4:
      return ((c & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
             ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
    default: return 0;
  }
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t valid_utf8_prefix(std::span<const uint8_t> bytes) {
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, consumed);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

bool ends_with_replacement(std::string_view text) { return text.ends_with("\xEF\xBF\xBD"); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    const uint32_t cp = decode_at(text, i, len);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const uint32_t cp = decode_at(text, start, len);
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace corrin_core
