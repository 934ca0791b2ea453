#pragma once
// Builds the node tree of a template from its tokens.
#include <vector>

#include "syntax/ast.h"
#include "syntax/lexer.h"

namespace jinja::detail {

// `max_depth` bounds the nesting of expressions and blocks, so that a
// pathological source fails with an error instead of exhausting the stack.
[[nodiscard]] Result<Body> parse(const std::vector<Token>& tokens, int max_depth);

}  // namespace jinja::detail
