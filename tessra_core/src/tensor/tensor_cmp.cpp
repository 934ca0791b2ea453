// Tensor maximum, minimum and clamp; the comparisons into byte masks; select
// by mask.
//
// Each method checks its operands in a fixed order, makes one storage call
// under the operands' shared locks, records the operation when an input
// tracks gradients, and wraps the new storage as a contiguous tensor.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>

#include "tessra_core/backprop.h"
#include "cpu/op.h"
#include "tessra_core/storage.h"
#include "tensor/read_locks.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {


// maximum / minimum with a tensor operand of the same shape.
template <class Op>
Result<Tensor> extremum(const Tensor& lhs, const Tensor& rhs) {
  Shape shape = TRY(lhs.same_shape_binary_op(rhs, Op::NAME));
  if (lhs.elem_count() == 0) return lhs;
  Result<Storage> out = [&]() -> Result<Storage> {
    const ReadLocks locks{&lhs, &rhs};
    return locks[0].template binary_impl<Op>(locks[1], lhs.layout(), rhs.layout());
  }();
  if (!out) return tl::unexpected(std::move(out).error());
  BackpropOp op = BackpropOp::new2(lhs, rhs, std::string(Op::NAME));
  return from_storage(std::move(*out), std::move(shape), std::move(op), false);
}

// The two operands viewed at their common shape; a side already of that shape
// is passed as it is.
Result<std::pair<Tensor, Tensor>> broadcast_pair(const Tensor& lhs, const Tensor& rhs,
                                                 std::string_view name) {
  const Shape common = TRY(lhs.shape().broadcast_shape_binary_op(rhs.shape(), name));
  Tensor l = lhs.shape() == common ? lhs : TRY(lhs.broadcast_as(common));
  Tensor r = rhs.shape() == common ? rhs : TRY(rhs.broadcast_as(common));
  return std::pair<Tensor, Tensor>(std::move(l), std::move(r));
}

Result<Tensor> compare(const Tensor& lhs, const Tensor& rhs, CompareOp kind) {
  Shape shape = TRY(lhs.same_shape_binary_op(rhs, "cmp"));
  Result<Storage> out = [&]() -> Result<Storage> {
    const ReadLocks locks{&lhs, &rhs};
    return locks[0].cmp(kind, locks[1], lhs.layout(), rhs.layout());
  }();
  if (!out) return tl::unexpected(std::move(out).error());
  // Only the left operand is recorded: a mask carries no gradient to the right.
  BackpropOp op = BackpropOp::new1(lhs, "cmp_" + std::string(to_string(kind)));
  return from_storage(std::move(*out), std::move(shape), std::move(op), false);
}

}  // namespace

Result<Tensor> TensorOrScalar::operand_for(const Tensor& receiver) const {
  if (const Tensor* t = std::get_if<Tensor>(&v_)) return *t;
  const Tensor scalar = TRY(std::visit(
      [](const auto& v) -> Result<Tensor> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Tensor>) {
          return v;
        } else {
          return Tensor::new_(v, Device::cpu());
        }
      },
      v_));
  const Tensor typed = TRY(scalar.to_dtype(receiver.dtype()));
  const Tensor moved = TRY(typed.to_device(receiver.device()));
  return moved.broadcast_as(receiver.shape());
}

Result<Tensor> Tensor::maximum(const TensorOrScalar& rhs) const {
  const Tensor r = TRY(rhs.operand_for(*this));
  return extremum<Maximum>(*this, r);
}

Result<Tensor> Tensor::minimum(const TensorOrScalar& rhs) const {
  const Tensor r = TRY(rhs.operand_for(*this));
  return extremum<Minimum>(*this, r);
}

Result<Tensor> Tensor::broadcast_maximum(const Tensor& rhs) const {
  const auto [l, r] = TRY(broadcast_pair(*this, rhs, "broadcast_maximum"));
  return extremum<Maximum>(l, r);
}

Result<Tensor> Tensor::broadcast_minimum(const Tensor& rhs) const {
  const auto [l, r] = TRY(broadcast_pair(*this, rhs, "broadcast_minimum"));
  return extremum<Minimum>(l, r);
}

Result<Tensor> Tensor::clamp(const TensorOrScalar& min, const TensorOrScalar& max) const {
  const Tensor lower = TRY(maximum(min));
  return lower.minimum(max);
}

Result<Tensor> Tensor::cmp(const TensorOrScalar& rhs, CompareOp op) const {
  const Tensor r = TRY(rhs.operand_for(*this));
  return compare(*this, r, op);
}

Result<Tensor> Tensor::broadcast_eq(const Tensor& rhs) const {
  const auto [l, r] = TRY(broadcast_pair(*this, rhs, "broadcast_eq"));
  return compare(l, r, CompareOp::Eq);
}

Result<Tensor> Tensor::broadcast_ge(const Tensor& rhs) const {
  const auto [l, r] = TRY(broadcast_pair(*this, rhs, "broadcast_ge"));
  return compare(l, r, CompareOp::Ge);
}

Result<Tensor> Tensor::broadcast_lt(const Tensor& rhs) const {
  const auto [l, r] = TRY(broadcast_pair(*this, rhs, "broadcast_lt"));
  return compare(l, r, CompareOp::Lt);
}

Result<Tensor> Tensor::where_cond(const Tensor& on_true, const Tensor& on_false) const {
  Shape shape = TRY(same_shape_binary_op(on_true, "where_cond"));
  TRY(same_shape_binary_op(on_false, "where_cond"));
  Result<Storage> out = [&]() -> Result<Storage> {
    const ReadLocks locks{this, &on_true, &on_false};
    return locks[0].where_cond(layout(), locks[1], on_true.layout(), locks[2], on_false.layout());
  }();
  if (!out) return tl::unexpected(std::move(out).error());
  BackpropOp op = BackpropOp::new3(*this, on_true, on_false, "where_cond");
  return from_storage(std::move(*out), std::move(shape), std::move(op), false);
}

}  // namespace tessra_core
