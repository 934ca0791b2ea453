// UTF-8 decoding shared by the library's readers, error texts and variable
// parsing. Well-formed means the Unicode definition: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessra_core {

// One step of decoding from a position.
struct Utf8Step {
  enum class Status {
    Ok,         // a well-formed sequence
    Invalid,    // a byte that cannot start a sequence, or one that cannot continue it
    Truncated,  // the text ends inside a sequence that was well-formed so far
  };
  Status status = Status::Ok;
  // Ok: the sequence's byte count. Otherwise the bytes of the longest prefix
  // that could still have begun a sequence (at least 1): the unit a lossy
  // decoder replaces by one U+FFFD.
  std::size_t length = 1;
  char32_t code_point = 0;  // only for Ok

  bool ok() const { return status == Status::Ok; }
};

// Decodes the sequence starting at s[i]; requires i < s.size().
[[nodiscard]] Utf8Step decode_utf8_step(std::string_view s, std::size_t i);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace tessra_core
