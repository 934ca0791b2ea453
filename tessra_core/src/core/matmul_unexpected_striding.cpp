#include "tessra_core/matmul_unexpected_striding.h"

#include <string>
#include <utility>

namespace tessra_core {

std::string to_string(const MatMulUnexpectedStriding& r) {
  return "MatMulUnexpectedStriding { lhs_l: " + to_string(r.lhs_l) +
         ", rhs_l: " + to_string(r.rhs_l) + ", bmnk: (" + std::to_string(r.bmnk[0]) + ", " +
         std::to_string(r.bmnk[1]) + ", " + std::to_string(r.bmnk[2]) + ", " +
         std::to_string(r.bmnk[3]) + "), msg: " + detail::debug_quoted(r.msg) + " }";
}

Error Error::matmul_unexpected_striding(MatMulUnexpectedStriding record) {
  return bt(Error(std::move(record)));
}

namespace detail {

std::string matmul_unexpected_striding_text(const ErrorNode& node) {
  return to_string(static_cast<const ErrorNodeOf<MatMulUnexpectedStriding>&>(node).value);
}

}  // namespace detail

}  // namespace tessra_core
