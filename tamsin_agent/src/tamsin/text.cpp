#include "tamsin_agent/text.h"

namespace tamsin_agent::text {

char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  len = 1;
  if (c < 0x80) return c;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char t = b(pos + i);
    if ((t & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n) decode(s, i, len);
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, len = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k, i += len) decode(s, i, len);
  return s.substr(0, i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  // Walk forward remembering where the trailing white-space run starts: UTF-8
  // cannot be decoded backwards safely when it may be invalid.
  std::size_t run = end;
  bool in_run = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    bool ws = is_white_space(decode(s, i, len));
    if (ws && !in_run) run = i, in_run = true;
    if (!ws) in_run = false;
  }
  return s.substr(0, in_run ? run : end);
}

std::string_view trim(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size() && is_white_space(decode(s, i, len))) i += len;
  return trim_end(s.substr(i));
}

std::string one_line(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (is_white_space(decode(s, i, len))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(i, len));
  }
  return out;
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    bool ws = is_white_space(decode(s, i, len));
    if (!ws && !in_word) ++n;
    in_word = !ws;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (decode(s, i, len) == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
  return true;
}

std::size_t floor_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace tamsin_agent::text
