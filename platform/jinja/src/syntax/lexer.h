#pragma once
// Splits a template source into text, tag delimiters and the tokens of the
// expressions inside tags, applying whitespace control ("-" and "+" markers,
// trim_blocks and lstrip_blocks) and dropping comments and raw-block markers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/error.h"

namespace jinja::detail {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type = Tok::Eof;
  std::string text;  // text data, name, decoded string, or operator
  int64_t int_value = 0;
  double float_value = 0;
  int line = 1;
};

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

[[nodiscard]] Result<std::vector<Token>> tokenize(std::string_view source, const LexOptions& options);

}  // namespace jinja::detail
