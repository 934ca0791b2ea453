#include "tessra_nn/linear.h"

#include "tessra_core/display.h"
#include "tessra_core/shape.h"

namespace tessra_nn {

using tessra_core::kHole;
using tessra_core::Shape;
using tessra_core::ShapeWithOneHole;

Result<Tensor> Linear::forward(const Tensor& x) const {
  const auto& dims = x.dims();
  Tensor out = x;
  if (x.rank() == 3) {
    const std::size_t b = dims[0], s = dims[1], in = dims[2];
    if (x.is_contiguous()) {
      const Tensor w_t = TRY(weight_.t());
      const Tensor rows = TRY(x.reshape(Shape{b * s, in}));
      const Tensor prod = TRY(rows.matmul(w_t));
      out = TRY(prod.reshape(ShapeWithOneHole(b, s, kHole)));
    } else {
      const Tensor w = TRY(weight_.broadcast_left(Shape{b}));
      const Tensor w_t = TRY(w.t());
      out = TRY(x.matmul(w_t));
    }
  } else if (x.rank() == 4) {
    const std::size_t b1 = dims[0], b2 = dims[1], s = dims[2], in = dims[3];
    if (x.is_contiguous()) {
      const Tensor w_t = TRY(weight_.t());
      const Tensor rows = TRY(x.reshape(Shape{b1 * b2 * s, in}));
      const Tensor prod = TRY(rows.matmul(w_t));
      out = TRY(prod.reshape(ShapeWithOneHole(b1, b2, s, kHole)));
    } else {
      const Tensor w = TRY(weight_.broadcast_left(Shape{b1, b2}));
      const Tensor w_t = TRY(w.t());
      out = TRY(x.matmul(w_t));
    }
  } else {
    const Tensor w_t = TRY(weight_.t());
    out = TRY(x.matmul(w_t));
  }
  if (bias_) return out.broadcast_add(*bias_);
  return out;
}

std::string to_string(const Linear& l) {
  std::string out = "Linear { weight: " + tessra_core::to_string(l.weight()) + ", bias: ";
  if (l.bias()) {
    out += "Some(" + tessra_core::to_string(*l.bias()) + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace tessra_nn
