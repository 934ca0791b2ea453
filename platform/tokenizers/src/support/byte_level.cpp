#include "support/byte_level.h"

#include <array>

#include "support/utf8.h"

namespace tokenizers::byte_level {

namespace {

struct Tables {
  std::array<std::string, 256> chars;
  std::array<int16_t, 0x144> bytes;
  Tables() {
    bytes.fill(-1);
    uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      const uint32_t cp = printable ? static_cast<uint32_t>(b) : next++;
      utf8::append(chars[b], cp);
      bytes[cp] = static_cast<int16_t>(b);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::string_view char_of(uint8_t b) { return tables().chars[b]; }

int byte_of(uint32_t cp) { return cp < 0x144 ? tables().bytes[cp] : -1; }

void append_encoded(std::string& out, std::string_view bytes) {
  const Tables& t = tables();
  for (char c : bytes) out += t.chars[static_cast<uint8_t>(c)];
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_encoded(out, bytes);
  return out;
}

}  // namespace tokenizers::byte_level
