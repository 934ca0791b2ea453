#include "support/utf8.h"

namespace tessra_core {

Utf8Step decode_utf8_step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Utf8Step{Utf8Step::Status::Ok, 1, b0};
  std::size_t len = 0;
  char32_t cp = 0;
  // Allowed range of the second byte; later ones are 0x80..0xBF. The narrowed
  // ranges keep out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Utf8Step{Utf8Step::Status::Invalid, 1, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return Utf8Step{Utf8Step::Status::Truncated, k, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      return Utf8Step{Utf8Step::Status::Invalid, k, 0};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Step{Utf8Step::Status::Ok, len, cp};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, i);
    if (!step.ok()) return false;
    i += step.length;
  }
  return true;
}

}  // namespace tessra_core
