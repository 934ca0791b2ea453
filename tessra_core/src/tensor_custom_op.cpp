// Tensor hooks for user-defined operations (CustomOp1/2/3 of op.h): the
// operation computes a new storage and its shape from the operands' storages
// and layouts; the hook locks, records and wraps.

#include <memory>
#include <optional>
#include <utility>

#include "tessra_core/op.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

// Shared locks on up to three operands' storages, taken in operand order and
// released in reverse order (members are destroyed last-declared first). An
// operand whose storage cell is already locked here reuses that lock.
class OperandLocks {
 public:
  explicit OperandLocks(const Tensor& t1) : g1_(t1.storage()) {}

  const Storage& first() const { return g1_.get(); }

  const Storage& second(const Tensor& t1, const Tensor& t2) {
    if (t2.shares_storage_with(t1)) return g1_.get();
    g2_.emplace(t2.storage());
    return g2_->get();
  }

  const Storage& third(const Tensor& t1, const Tensor& t2, const Tensor& t3) {
    if (t3.shares_storage_with(t1)) return g1_.get();
    if (t3.shares_storage_with(t2)) return g2_ ? g2_->get() : g1_.get();
    g3_.emplace(t3.storage());
    return g3_->get();
  }

 private:
  StorageReadGuard g1_;
  std::optional<StorageReadGuard> g2_;
  std::optional<StorageReadGuard> g3_;
};

using StorageAndShape = std::pair<Storage, Shape>;

Result<StorageAndShape> run_op1(const Tensor& t1, const CustomOp1& c) {
  OperandLocks locks(t1);
  return locks.first().apply_op1(t1.layout(), c);
}

Result<StorageAndShape> run_op2(const Tensor& t1, const Tensor& t2, const CustomOp2& c) {
  OperandLocks locks(t1);
  const Storage& s2 = locks.second(t1, t2);
  return locks.first().apply_op2(t1.layout(), s2, t2.layout(), c);
}

Result<StorageAndShape> run_op3(const Tensor& t1, const Tensor& t2, const Tensor& t3,
                                const CustomOp3& c) {
  OperandLocks locks(t1);
  const Storage& s2 = locks.second(t1, t2);
  const Storage& s3 = locks.third(t1, t2, t3);
  return locks.first().apply_op3(t1.layout(), s2, t2.layout(), s3, t3.layout(), c);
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
