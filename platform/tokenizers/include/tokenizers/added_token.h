// One added token: a text matched in the input before the rest of the
// tokenizer runs, with its matching rules. Its own header because the added
// vocabulary, which the Tokenizer holds, is built from these.
#pragma once

#include <string>

namespace tokenizers {

// A token matched in the input before anything else runs.
struct AddedToken {
  std::string content;
  bool special = false;
  // Matched in normalized text instead of the raw input.
  bool normalized = true;
  // Matched only when no word character touches either side.
  bool single_word = false;
  // The match takes the white space to its left / right with it.
  bool lstrip = false;
  bool rstrip = false;
};

}  // namespace tokenizers
