// Tensor arithmetic between two tensors: the strict same-shape forms, the
// broadcasting forms built on them, pow, and the arithmetic operators.

#include <string>
#include <string_view>
#include <utility>

#include "tessra_core/backprop.h"
#include "cpu/op.h"
#include "tensor/read_locks.h"
#include "tessra_core/storage.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

template <class Op>
Result<Tensor> strict(const Tensor& lhs, const Tensor& rhs) {
  Shape shape = TRY(lhs.same_shape_binary_op(rhs, Op::NAME));
  if (shape.rank() > 0 && shape.elem_count() == 0) return lhs;
  Result<Storage> out = [&]() -> Result<Storage> {
    const ReadLocks locks{&lhs, &rhs};
    return locks[0].template binary_impl<Op>(locks[1], lhs.layout(), rhs.layout());
  }();
  if (!out) return tl::unexpected(std::move(out).error());
  BackpropOp op = (lhs.track_op() || rhs.track_op())
                      ? BackpropOp::new2(lhs, rhs, std::string(Op::NAME))
                      : BackpropOp();
  return from_storage(std::move(*out), std::move(shape), std::move(op), false);
}

template <class Op>
Result<Tensor> broadcast(const Tensor& lhs, const Tensor& rhs, std::string_view name) {
  const Shape common = TRY(lhs.shape().broadcast_shape_binary_op(rhs.shape(), name));
  const Tensor l = lhs.shape() == common ? lhs : TRY(lhs.broadcast_as(common));
  const Tensor r = rhs.shape() == common ? rhs : TRY(rhs.broadcast_as(common));
  return strict<Op>(l, r);
}

}  // namespace

Result<Tensor> Tensor::add(const Tensor& rhs) const { return strict<Add>(*this, rhs); }
Result<Tensor> Tensor::sub(const Tensor& rhs) const { return strict<Sub>(*this, rhs); }
Result<Tensor> Tensor::mul(const Tensor& rhs) const { return strict<Mul>(*this, rhs); }
Result<Tensor> Tensor::div(const Tensor& rhs) const { return strict<Div>(*this, rhs); }

Result<Tensor> Tensor::broadcast_add(const Tensor& rhs) const {
  return broadcast<Add>(*this, rhs, "broadcast_add");
}
Result<Tensor> Tensor::broadcast_sub(const Tensor& rhs) const {
  return broadcast<Sub>(*this, rhs, "broadcast_sub");
}
Result<Tensor> Tensor::broadcast_mul(const Tensor& rhs) const {
  return broadcast<Mul>(*this, rhs, "broadcast_mul");
}
Result<Tensor> Tensor::broadcast_div(const Tensor& rhs) const {
  return broadcast<Div>(*this, rhs, "broadcast_div");
}

Result<Tensor> Tensor::pow(const Tensor& rhs) const {
  const Tensor ln = TRY(log());
  const Tensor prod = TRY(rhs.mul(ln));
  return prod.exp();
}

Result<Tensor> operator+(const Tensor& lhs, const Tensor& rhs) { return lhs.add(rhs); }
Result<Tensor> operator-(const Tensor& lhs, const Tensor& rhs) { return lhs.sub(rhs); }
Result<Tensor> operator*(const Tensor& lhs, const Tensor& rhs) { return lhs.mul(rhs); }
Result<Tensor> operator/(const Tensor& lhs, const Tensor& rhs) { return lhs.div(rhs); }

Result<Tensor> operator+(const Tensor& lhs, const Result<Tensor>& rhs) {
  if (!rhs) return tl::unexpected(rhs.error());
  return lhs.add(*rhs);
}
Result<Tensor> operator-(const Tensor& lhs, const Result<Tensor>& rhs) {
  if (!rhs) return tl::unexpected(rhs.error());
  return lhs.sub(*rhs);
}
Result<Tensor> operator*(const Tensor& lhs, const Result<Tensor>& rhs) {
  if (!rhs) return tl::unexpected(rhs.error());
  return lhs.mul(*rhs);
}
Result<Tensor> operator+(const Result<Tensor>& lhs, const Tensor& rhs) {
  if (!lhs) return tl::unexpected(lhs.error());
  return lhs->add(rhs);
}
Result<Tensor> operator*(const Result<Tensor>& lhs, const Tensor& rhs) {
  if (!lhs) return tl::unexpected(lhs.error());
  return lhs->mul(rhs);
}

Result<Tensor> operator+(const Tensor& lhs, double c) { return lhs.affine(1.0, c); }
Result<Tensor> operator+(double c, const Tensor& rhs) { return rhs.affine(1.0, c); }
Result<Tensor> operator-(const Tensor& lhs, double c) { return lhs.affine(1.0, -c); }
Result<Tensor> operator-(double c, const Tensor& rhs) { return rhs.affine(-1.0, c); }
Result<Tensor> operator*(const Tensor& lhs, double c) { return lhs.affine(c, 0.0); }
Result<Tensor> operator*(double c, const Tensor& rhs) { return rhs.affine(c, 0.0); }
Result<Tensor> operator/(const Tensor& lhs, double c) { return lhs.affine(1.0 / c, 0.0); }
Result<Tensor> operator/(double c, const Tensor& rhs) {
  const Tensor r = TRY(rhs.recip());
  return r.affine(c, 0.0);
}

}  // namespace tessra_core
