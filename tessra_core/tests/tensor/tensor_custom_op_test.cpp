// Custom-operation hooks: the operation sees the operands' storages and
// layouts as they are, its storage and shape become the result, its errors
// pass through, the two-operand storage call asks for the name before
// computing, and only the recording forms record.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cpu/op.h"
#include "tessra_core/tensor.h"
#include "test_util.h"

namespace tessra_core {
namespace {

Tensor make(std::vector<float> v, Shape shape, bool is_variable = false) {
  auto t = ok(Tensor::from_vec_impl<float>(Vec<float>(v.begin(), v.end()), shape, Device::cpu(),
                                           is_variable));
  return t;
}

std::vector<uint32_t> u32s(const Tensor& t) {
  return ok(t.to_vec1<uint32_t>());
}

// Describes each operand's layout as U32 values: start offset, element
// count, then the strides; logs every call so tests see the order.
std::vector<uint32_t> describe(const Layout& l) {
  std::vector<uint32_t> out = {static_cast<uint32_t>(l.start_offset()),
                               static_cast<uint32_t>(l.shape().elem_count())};
  for (std::size_t s : l.stride()) out.push_back(static_cast<uint32_t>(s));
  return out;
}

Result<std::pair<CpuStorage, Shape>> as_result(std::vector<uint32_t> v) {
  const std::size_t n = v.size();
  return std::pair<CpuStorage, Shape>(CpuStorage::from_vec(Vec<uint32_t>(v.begin(), v.end())),
                                      Shape{n});
}

struct Log {
  std::vector<std::string> calls;
};

class Describe1 : public CustomOp1 {
 public:
  explicit Describe1(std::shared_ptr<Log> log, bool fail = false) : log_(log), fail_(fail) {}
  std::string name() const override {
    log_->calls.push_back("name");
    return "describe1";
  }
  Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage&, const Layout& l) const override {
    log_->calls.push_back("cpu_fwd");
    if (fail_) return tl::unexpected(Error::msg("describe1 refuses"));
    return as_result(describe(l));
  }

 private:
  std::shared_ptr<Log> log_;
  bool fail_;
};

class Describe2 : public CustomOp2 {
 public:
  explicit Describe2(std::shared_ptr<Log> log) : log_(log) {}
  std::string name() const override {
    log_->calls.push_back("name");
    return "describe2";
  }
  Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage&, const Layout& l1,
                                               const CpuStorage&,
                                               const Layout& l2) const override {
    log_->calls.push_back("cpu_fwd");
    std::vector<uint32_t> v = describe(l1);
    for (uint32_t x : describe(l2)) v.push_back(x);
    return as_result(v);
  }

 private:
  std::shared_ptr<Log> log_;
};

class Describe3 : public CustomOp3 {
 public:
  explicit Describe3(std::shared_ptr<Log> log) : log_(log) {}
  std::string name() const override {
    log_->calls.push_back("name");
    return "describe3";
  }
  Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage&, const Layout& l1,
                                               const CpuStorage&, const Layout& l2,
                                               const CpuStorage&,
                                               const Layout& l3) const override {
    log_->calls.push_back("cpu_fwd");
    std::vector<uint32_t> v = describe(l1);
    for (const Layout* l : {&l2, &l3})
      for (uint32_t x : describe(*l)) v.push_back(x);
    return as_result(v);
  }

 private:
  std::shared_ptr<Log> log_;
};

TEST(TensorCustomOpTest, OneOperandSeesTheLayoutAndItsResultIsTheOperationsOwn) {
  auto log = std::make_shared<Log>();
  const Tensor base = make({0, 1, 2, 3, 4, 5}, {2, 3});
  auto view = ok(base.narrow(1, 1, 2));  // offset 1, strides [3, 1]
  auto r = ok(view.apply_op1_no_bwd(Describe1(log)));
  EXPECT_EQ(r.dtype(), DType::U32);
  EXPECT_EQ(r.shape(), Shape({4}));
  EXPECT_TRUE(r.is_contiguous());
  EXPECT_EQ(u32s(r), (std::vector<uint32_t>{1, 4, 3, 1}));
  // The one-operand storage call makes no device check, so never asks the name.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"cpu_fwd"}));
}

TEST(TensorCustomOpTest, MultiOperandCallsAskTheNameBeforeComputing) {
  auto log = std::make_shared<Log>();
  const Tensor a = make({1, 2, 3, 4}, {2, 2});
  const Tensor b = make({5, 6}, {2});
  auto at = ok(a.t());
  auto r2 = ok(at.apply_op2_no_bwd(b, Describe2(log)));
  EXPECT_EQ(u32s(r2), (std::vector<uint32_t>{0, 4, 1, 2, 0, 2, 1}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{"name", "cpu_fwd"}));

  log->calls.clear();
  auto r3 = ok(a.apply_op3_no_bwd(at, b, Describe3(log)));  // a and its view share one lock
  EXPECT_EQ(u32s(r3), (std::vector<uint32_t>{0, 4, 2, 1, 0, 4, 1, 2, 0, 2, 1}));
  EXPECT_EQ(log->calls.back(), "cpu_fwd");
  EXPECT_EQ(log->calls.front(), "name");
}

TEST(TensorCustomOpTest, OperationErrorsPassThroughUnchanged) {
  auto log = std::make_shared<Log>();
  const Tensor a = make({1, 2}, {2}, true);
  auto r = a.apply_op1_arc(std::make_shared<const Describe1>(log, /*fail=*/true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).kind(), ErrorKind::Message);
  EXPECT_EQ(err(r).message(), "describe1 refuses");
  auto nb = a.apply_op1_no_bwd(Describe1(log, true));
  ASSERT_FALSE(nb.has_value());
  EXPECT_EQ(err(nb).message(), "describe1 refuses");
}

TEST(TensorCustomOpTest, EmptyOperandsReachTheOperation) {
  auto log = std::make_shared<Log>();
  const Tensor e = make({}, {0, 3});
  auto r = ok(e.apply_op1_no_bwd(Describe1(log)));
  EXPECT_NE(r.id(), e.id());
  EXPECT_EQ(u32s(r), (std::vector<uint32_t>{0, 0, 3, 1}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{"cpu_fwd"}));
}

TEST(TensorCustomOpTest, OnlyRecordingFormsRecordAndOnlyForTrackedOperands) {
  auto log = std::make_shared<Log>();
  const Tensor var = make({1, 2}, {2}, true);
  const Tensor plain = make({3, 4}, {2});

  auto rec = ok(var.apply_op1_arc(std::make_shared<const Describe1>(log)));
  ASSERT_NE(rec.op().node(), nullptr);
  EXPECT_EQ(rec.op().node()->name, "custom_op1");
  ASSERT_EQ(rec.op().node()->inputs.size(), 1u);
  EXPECT_EQ(rec.op().node()->inputs[0].id(), var.id());
  EXPECT_FALSE(rec.is_variable());

  auto no_bwd = ok(var.apply_op1_no_bwd(Describe1(log)));
  EXPECT_TRUE(no_bwd.op().is_none());

  // An untracked call keeps nothing: the caller's handle is the last one.
  auto handle = std::make_shared<const Describe1>(log);
  std::weak_ptr<const Describe1> weak = handle;
  auto untracked = ok(plain.apply_op1_arc(std::move(handle)));
  EXPECT_TRUE(untracked.op().is_none());
  EXPECT_TRUE(weak.expired());

  // By value: boxed, then as the shared-handle form; one tracked operand is enough.
  auto three = ok(plain.apply_op3(var, plain, Describe3(log)));
  ASSERT_NE(three.op().node(), nullptr);
  EXPECT_EQ(three.op().node()->name, "custom_op3");
  ASSERT_EQ(three.op().node()->inputs.size(), 3u);
  EXPECT_EQ(three.op().node()->inputs[1].id(), var.id());
  auto three_plain = ok(plain.apply_op3(plain, plain, Describe3(log)));
  EXPECT_TRUE(three_plain.op().is_none());
  auto three_no_bwd = ok(var.apply_op3_no_bwd(var, var, Describe3(log)));
  EXPECT_TRUE(three_no_bwd.op().is_none());
}

}  // namespace
}  // namespace tessra_core
