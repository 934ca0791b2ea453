// Pre-tokenizers cut normalized text into pieces; the model then works on
// each piece on its own, so no token ever spans two pieces. Pieces flow one
// at a time through the steps to the model, so text of any length needs no
// list of all its pieces.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tokenizers/components.h"
#include "tokenizers/error.h"

namespace tokenizers {

// Where a step sends each piece: its text (valid only during the call) and
// whether it begins the whole input. A borrowed callable, cheap to pass.
class PieceSink {
 public:
  template <class F>
  PieceSink(F& f) : obj_(&f), call_([](void* o, std::string_view p, bool s) { return (*static_cast<F*>(o))(p, s); }) {}
  Result<void> operator()(std::string_view piece, bool at_start) const { return call_(obj_, piece, at_start); }

 private:
  void* obj_;
  Result<void> (*call_)(void*, std::string_view, bool);
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts `piece` (valid UTF-8, not empty) and sends the non-empty results,
  // in order, to `sink`. `at_start` tells whether `piece` begins the input.
  [[nodiscard]] virtual Result<void> split(std::string_view piece, bool at_start, const PieceSink& sink) const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tokenizers
