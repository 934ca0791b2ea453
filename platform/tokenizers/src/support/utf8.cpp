#include "support/utf8.h"

namespace tokenizers::utf8 {

namespace {

// How many bytes of a sequence starting at s[i] are acceptable so far (the
// standard's table of well-formed byte sequences), and how long it would be.
std::size_t valid_prefix(std::string_view s, std::size_t i, std::size_t* need) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) {
    *need = 1;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *need = 0;
    return 0;
  }
  *need = n;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k;
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
  std::size_t need = 0;
  const std::size_t k = valid_prefix(s, i, &need);
  return need != 0 && k == need ? need : 0;
}

std::optional<std::size_t> first_invalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

uint32_t decode(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    *len = 2;
    return (uint32_t{b0} & 0x1F) << 6 | cont(1);
  }
  if (b0 < 0xF0) {
    *len = 3;
    return (uint32_t{b0} & 0x0F) << 12 | cont(1) << 6 | cont(2);
  }
  *len = 4;
  return (uint32_t{b0} & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
}

void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t complete_prefix(std::string_view s) {
  // An unfinished character is at most three bytes long, so look back no further.
  const std::size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t need = 0;
    const std::size_t k = valid_prefix(s, i, &need);
    if (need > 1 && k < need && i + k == s.size()) return i;
  }
  return s.size();
}

void append_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t need = 0;
    const std::size_t k = valid_prefix(s, i, &need);
    if (need != 0 && k == need) {
      out.append(s.data() + i, k);
      i += k;
    } else {
      out += kReplacement;
      i += k == 0 ? 1 : k;
    }
  }
}

}  // namespace tokenizers::utf8
