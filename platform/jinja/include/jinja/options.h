#pragma once
// What an Environment is set up with: its settings and limits, and the type
// of the filters the embedding program adds. Kept apart from the Environment
// so the renderer, which the Environment drives, can read them.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "jinja/error.h"
#include "jinja/value.h"

namespace jinja {

struct Options {
  // Drop the first newline after a block or comment tag.
  bool trim_blocks = false;
  // Strip spaces and tabs before a block or comment tag at the start of a line.
  bool lstrip_blocks = false;
  // Keep one trailing newline of the source (dropped by default, as Jinja does).
  bool keep_trailing_newline = false;

  // Limits that turn malformed templates and runaway loops into errors.
  int max_depth = 256;                         // nesting of expressions, blocks and macro calls
  size_t max_output_bytes = 64u << 20;         // size of the output and of any text built
  size_t max_items = 1u << 20;                 // elements of any list or map built
  uint64_t max_steps = 20'000'000;             // statements and expressions evaluated per render
};

// A filter added by the embedding program: receives the filtered value and
// the filter's own arguments.
using FilterFunction = std::function<Result<Value>(const Value& input, CallArgs& args)>;

}  // namespace jinja
