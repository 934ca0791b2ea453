// Tensor methods of the one-operand family: the 19 unary operations, the
// scalar-parameter maps affine, elu and powf, and the conversions to_dtype and
// to_device.
//
// Every computing method has the same shape: the empty shortcut where there is
// one, the storage call under the storage's shared lock (released right after
// the call, on the error path too), the record of the operation built only
// once the lock is gone, then from_storage over the new contiguous storage.

#include <string>
#include <string_view>
#include <utility>

#include "tessra_core/backprop.h"
#include "cpu/op.h"
#include "tessra_core/storage.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

// storage_op(storage, layout) under the shared lock, then the result wrapped
// as a contiguous tensor of t's shape, with a record named `name` when t
// tracks gradients.
template <class StorageOp>
Result<Tensor> map_storage(const Tensor& t, std::string_view name, StorageOp storage_op) {
  Result<Storage> out = [&]() -> Result<Storage> {
    auto [storage, layout] = t.storage_and_layout();
    return storage_op(*storage, layout);
  }();
  if (!out) return tl::unexpected(std::move(out).error());
  BackpropOp op = t.track_op() ? BackpropOp::new1(t, std::string(name)) : BackpropOp();
  return from_storage(std::move(*out), t.shape(), std::move(op), false);
}

template <class Op>
Result<Tensor> unary(const Tensor& t) {
  if (t.elem_count() == 0) return t;
  return map_storage(t, Op::NAME,
                     [](const Storage& s, const Layout& l) { return s.unary_impl<Op>(l); });
}

}  // namespace

Result<Tensor> Tensor::exp() const { return unary<Exp>(*this); }
Result<Tensor> Tensor::log() const { return unary<Log>(*this); }
Result<Tensor> Tensor::sin() const { return unary<Sin>(*this); }
Result<Tensor> Tensor::cos() const { return unary<Cos>(*this); }
Result<Tensor> Tensor::abs() const { return unary<Abs>(*this); }
Result<Tensor> Tensor::neg() const { return unary<Neg>(*this); }
Result<Tensor> Tensor::recip() const { return unary<Recip>(*this); }
Result<Tensor> Tensor::sqr() const { return unary<Sqr>(*this); }
Result<Tensor> Tensor::sqrt() const { return unary<Sqrt>(*this); }
Result<Tensor> Tensor::gelu() const { return unary<Gelu>(*this); }
Result<Tensor> Tensor::gelu_erf() const { return unary<GeluErf>(*this); }
Result<Tensor> Tensor::erf() const { return unary<Erf>(*this); }
Result<Tensor> Tensor::relu() const { return unary<Relu>(*this); }
Result<Tensor> Tensor::silu() const { return unary<Silu>(*this); }
Result<Tensor> Tensor::tanh() const { return unary<Tanh>(*this); }
Result<Tensor> Tensor::floor() const { return unary<Floor>(*this); }
Result<Tensor> Tensor::ceil() const { return unary<Ceil>(*this); }
Result<Tensor> Tensor::round() const { return unary<Round>(*this); }
Result<Tensor> Tensor::sign() const { return unary<Sign>(*this); }

Result<Tensor> Tensor::affine(double mul, double add) const {
  if (elem_count() == 0) return *this;
  return map_storage(*this, "affine", [mul, add](const Storage& s, const Layout& l) {
    return s.affine(l, mul, add);
  });
}

Result<Tensor> Tensor::elu(double alpha) const {
  if (elem_count() == 0) return *this;
  return map_storage(*this, "elu",
                     [alpha](const Storage& s, const Layout& l) { return s.elu(l, alpha); });
}

Result<Tensor> Tensor::powf(double e) const {
  if (elem_count() == 0) return *this;
  return map_storage(*this, "powf",
                     [e](const Storage& s, const Layout& l) { return s.powf(l, e); });
}

Result<Tensor> Tensor::to_dtype(DType target) const {
  if (dtype() == target) return *this;
  // No empty shortcut: an empty tensor still changes type.
  return map_storage(*this, "to_dtype",
                     [target](const Storage& s, const Layout& l) { return s.to_dtype(l, target); });
}

Result<Tensor> Tensor::to_device(Device target) const {
  if (device() == target) return *this;
  // Storage moves between device kinds are not built: the move fails with the
  // placeholder kind's error, under the source's shared lock like a real move.
  const StorageReadGuard guard = storage();
  const Device::Kind gpu = target.is_cpu() ? device().kind() : target.kind();
  if (gpu == Device::Kind::Cuda) return tl::unexpected(Error::no_cuda_support());
  return tl::unexpected(Error::no_metal_support());
}

}  // namespace tessra_core
