// Tensor hooks for user-defined operations (CustomOp1/2/3 of op.h): the
// operation computes a new storage and its shape from the operands' storages
// and layouts; the hook locks, records and wraps.

#include <memory>
#include <optional>
#include <utility>

#include "cpu/op.h"
#include "tensor/read_locks.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

using StorageAndShape = std::pair<Storage, Shape>;

Result<StorageAndShape> run_op1(const Tensor& t1, const CustomOp1& c) {
  const ReadLocks locks{&t1};
  return locks[0].apply_op1(t1.layout(), c);
}

Result<StorageAndShape> run_op2(const Tensor& t1, const Tensor& t2, const CustomOp2& c) {
  const ReadLocks locks{&t1, &t2};
  return locks[0].apply_op2(t1.layout(), locks[1], t2.layout(), c);
}

Result<StorageAndShape> run_op3(const Tensor& t1, const Tensor& t2, const Tensor& t3,
                                const CustomOp3& c) {
  const ReadLocks locks{&t1, &t2, &t3};
  return locks[0].apply_op3(t1.layout(), locks[1], t2.layout(), locks[2], t3.layout(), c);
}

Tensor wrap(StorageAndShape out, BackpropOp op) {
  return from_storage(std::move(out.first), std::move(out.second), std::move(op), false);
}

}  // namespace

Result<Tensor> Tensor::apply_op1_arc(std::shared_ptr<const CustomOp1> c) const {
  StorageAndShape out = TRY(run_op1(*this, *c));
  return wrap(std::move(out), BackpropOp::new1(*this, "custom_op1"));
}

Result<Tensor> Tensor::apply_op3_arc(const Tensor& t2, const Tensor& t3,
                                     std::shared_ptr<const CustomOp3> c) const {
  StorageAndShape out = TRY(run_op3(*this, t2, t3, *c));
  return wrap(std::move(out), BackpropOp::new3(*this, t2, t3, "custom_op3"));
}

Result<Tensor> Tensor::apply_op1_no_bwd(const CustomOp1& c) const {
  return wrap(TRY(run_op1(*this, c)), BackpropOp());
}

Result<Tensor> Tensor::apply_op2_no_bwd(const Tensor& t2, const CustomOp2& c) const {
  return wrap(TRY(run_op2(*this, t2, c)), BackpropOp());
}

Result<Tensor> Tensor::apply_op3_no_bwd(const Tensor& t2, const Tensor& t3,
                                        const CustomOp3& c) const {
  return wrap(TRY(run_op3(*this, t2, t3, c)), BackpropOp());
}

}  // namespace tessra_core
