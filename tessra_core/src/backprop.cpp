#include "tessra_core/backprop.h"

#include <utility>

#include "tessra_core/tensor.h"

namespace tessra_core {

BackpropOp BackpropOp::new1(const Tensor& arg, std::string name) {
  if (!arg.track_op()) return BackpropOp();
  return BackpropOp(std::make_shared<const Node>(Node{std::move(name), {arg}}));
}

BackpropOp BackpropOp::new2(const Tensor& arg1, const Tensor& arg2, std::string name) {
  if (!arg1.track_op() && !arg2.track_op()) return BackpropOp();
  return BackpropOp(std::make_shared<const Node>(Node{std::move(name), {arg1, arg2}}));
}

BackpropOp BackpropOp::new3(const Tensor& arg1, const Tensor& arg2, const Tensor& arg3,
                            std::string name) {
  if (!arg1.track_op() && !arg2.track_op() && !arg3.track_op()) return BackpropOp();
  return BackpropOp(std::make_shared<const Node>(Node{std::move(name), {arg1, arg2, arg3}}));
}

}  // namespace tessra_core
