// The record of a refused matrix-product striding, carried by the error kind
// of the same name: copies of both operand layouts, the product's sizes and a
// fixed text saying which operand was refused.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "tessra_core/error.h"
#include "tessra_core/layout.h"

namespace tessra_core {

struct MatMulUnexpectedStriding {
  static constexpr ErrorKind kKind = ErrorKind::MatMulUnexpectedStriding;
  Layout lhs_l;
  Layout rhs_l;
  std::array<std::size_t, 4> bmnk;  // b, m, n, k
  std::string msg;                  // "non-contiguous lhs" or "non-contiguous rhs"
};

// Debug text, which is also the error's message:
// MatMulUnexpectedStriding { lhs_l: Layout { ... }, rhs_l: Layout { ... },
// bmnk: (b, m, n, k), msg: "non-contiguous lhs" }
std::string to_string(const MatMulUnexpectedStriding& r);

}  // namespace tessra_core
