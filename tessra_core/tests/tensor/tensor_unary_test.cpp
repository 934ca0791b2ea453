// Tensor's one-operand methods: each unary method reaches its own operation,
// the scalar-parameter maps and to_dtype reach their kernels, results are new
// contiguous tensors with records only for tracked inputs, shortcuts return
// the tensor itself, and errors pass through exactly.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu/op.h"
#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

Tensor transposed(const Tensor& t) {
  auto l = ok(t.layout().transpose(0, 1));
  return t.view_with_layout(l, BackpropOp());
}

using Method = Result<Tensor> (Tensor::*)() const;

struct UnaryCase {
  const char* name;
  Method method;
  float (*f32)(float);
};

// Each method, on a transposed view, gives the contiguous tensor of its own
// operation's values in the view's logical order, and records its name.
TEST(TensorUnaryTest, EachUnaryMethodRunsItsOwnOperation) {
  const std::vector<UnaryCase> cases = {
      {"exp", &Tensor::exp, &Exp::f32},       {"log", &Tensor::log, &Log::f32},
      {"sin", &Tensor::sin, &Sin::f32},       {"cos", &Tensor::cos, &Cos::f32},
      {"abs", &Tensor::abs, &Abs::f32},       {"neg", &Tensor::neg, &Neg::f32},
      {"recip", &Tensor::recip, &Recip::f32}, {"sqr", &Tensor::sqr, &Sqr::f32},
      {"sqrt", &Tensor::sqrt, &Sqrt::f32},    {"gelu", &Tensor::gelu, &Gelu::f32},
      {"gelu_erf", &Tensor::gelu_erf, &GeluErf::f32},
      {"erf", &Tensor::erf, &Erf::f32},       {"relu", &Tensor::relu, &Relu::f32},
      {"silu", &Tensor::silu, &Silu::f32},    {"tanh", &Tensor::tanh, &Tanh::f32},
      {"floor", &Tensor::floor, &Floor::f32}, {"ceil", &Tensor::ceil, &Ceil::f32},
      {"round", &Tensor::round, &Round::f32}, {"sign", &Tensor::sign, &Sign::f32},
  };
  ASSERT_EQ(cases.size(), 19u);
  // 2 x 3, seen transposed as 3 x 2: logical order 0, 3, 1, 4, 2, 5.
  const std::vector<float> xs = {-2.5f, -0.5f, 0.3f, 1.5f, 2.5f, 4.0f};
  const Tensor var = tensor(xs, Shape{2, 3}, /*is_variable=*/true);
  const Tensor view = transposed(var);
  const Tensor plain = transposed(tensor(xs, Shape{2, 3}));
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ok((view.*c.method)());
    EXPECT_EQ(r.dims(), (std::vector<std::size_t>{3, 2})) << c.name;
    EXPECT_TRUE(r.is_contiguous()) << c.name;
    EXPECT_EQ(r.dtype(), DType::F32);
    EXPECT_NE(r.id(), view.id());
    const std::vector<float> got = flat<float>(r);
    const std::size_t order[] = {0, 3, 1, 4, 2, 5};
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(c.f32(xs[order[i]])))
          << c.name << " element " << i;
    }
    // The view does not track (a view made by hand with an empty record), so
    // nothing is recorded; the variable itself does.
    EXPECT_TRUE(r.op().is_none()) << c.name;
    auto tracked = ok((var.*c.method)());
    ASSERT_NE(tracked.op().node(), nullptr) << c.name;
    EXPECT_EQ(tracked.op().node()->name, c.name);
    ASSERT_EQ(tracked.op().node()->inputs.size(), 1u);
    EXPECT_EQ(tracked.op().node()->inputs[0].id(), var.id());
    EXPECT_FALSE(tracked.is_variable());
    auto untracked = ok((plain.*c.method)());
    EXPECT_TRUE(untracked.op().is_none());
  }
}

TEST(TensorUnaryTest, EmptyTensorsReturnThemselves) {
  const Tensor empty = tensor<float>({}, Shape{0, 3});
  const Tensor empty_var = tensor<float>({}, Shape{0, 3}, true);
  for (const Tensor& t : {empty, empty_var}) {
    const std::vector<Result<Tensor>> results = {t.exp(), t.sign(), t.affine(2, 1), t.elu(1),
                                                 t.powf(2)};
    for (const auto& res : results) {
      const Tensor r = ok(res);
      EXPECT_EQ(r.id(), t.id());
      EXPECT_TRUE(r.op().is_none());
      EXPECT_EQ(r.is_variable(), t.is_variable());
    }
  }
  // The shortcut comes before any element-type check.
  const Tensor empty_u8 = tensor<uint8_t>({}, Shape{0});
  auto e = ok(empty_u8.elu(1));
  EXPECT_EQ(e.id(), empty_u8.id());
}

TEST(TensorUnaryTest, RankZeroComputesOneElement) {
  const Tensor s = tensor<float>({1.0f}, Shape{});
  auto r = ok(s.exp());
  EXPECT_EQ(r.rank(), 0u);
  auto v = ok(r.to_scalar<float>());
  EXPECT_EQ(v, Exp::f32(1.0f));
}

TEST(TensorUnaryTest, ScalarParameterMethodsReachTheirKernels) {
  // U8: the multiplier 300 and the addend -5 become 255 and 0.
  auto a = ok(tensor<uint8_t>({0, 1, 2}, Shape{3}).affine(300, -5));
  EXPECT_EQ(flat<uint8_t>(a), (std::vector<uint8_t>{0, 255, 254}));
  // A strided F32 view, mapped in logical order.
  const Tensor m = transposed(tensor<float>({0, 1, 2, 3, 4, 5}, Shape{2, 3}));
  auto b = ok(m.affine(2, 1));
  EXPECT_EQ(flat<float>(b), (std::vector<float>{1, 7, 3, 9, 5, 11}));
  auto e = ok(tensor<double>({-1.0, 2.0}, Shape{2}).elu(0.5));
  EXPECT_EQ(flat<double>(e), (std::vector<double>{(std::exp(-1.0) - 1.0) * 0.5, 2.0}));
  auto p = ok(tensor<float>({4.0f, 9.0f}, Shape{2}).powf(0.5));
  EXPECT_EQ(flat<float>(p), (std::vector<float>{2.0f, 3.0f}));
  // Records with the operation's name, for a tracked input only.
  const Tensor var = tensor<float>({1.0f}, Shape{1}, true);
  for (const auto& [res, name] : std::vector<std::pair<Result<Tensor>, std::string>>{
           {var.affine(2, 3), "affine"}, {var.elu(1), "elu"}, {var.powf(2), "powf"}}) {
    const Tensor r = ok(res);
    ASSERT_NE(r.op().node(), nullptr) << name;
    EXPECT_EQ(r.op().node()->name, name);
    EXPECT_EQ(r.op().node()->inputs[0].id(), var.id());
    EXPECT_FALSE(r.is_variable());
  }
}

TEST(TensorUnaryTest, ToDtypeConvertsOrReturnsTheTensorItself) {
  const Tensor f = tensor<float>({1.5f, -2.0f, 65520.0f, 3.0f}, Shape{2, 2});
  auto same = ok(f.to_dtype(DType::F32));
  EXPECT_EQ(same.id(), f.id());
  // A transposed view converts in logical order into a contiguous tensor.
  auto h = ok(transposed(f).to_dtype(DType::F16));
  EXPECT_EQ(h.dtype(), DType::F16);
  EXPECT_EQ(h.dims(), (std::vector<std::size_t>{2, 2}));
  EXPECT_TRUE(h.is_contiguous());
  std::vector<uint16_t> hb;
  for (f16 x : flat<f16>(h)) hb.push_back(x.bits);
  EXPECT_EQ(hb, (std::vector<uint16_t>{0x3E00, 0x7C00, 0xC000, 0x4200}));
  auto i = ok(f.to_dtype(DType::I64));
  EXPECT_EQ(flat<int64_t>(i), (std::vector<int64_t>{1, -2, 65520, 3}));
  // No empty shortcut: an empty tensor changes type.
  const Tensor empty = tensor<float>({}, Shape{0, 3});
  auto eh = ok(empty.to_dtype(DType::F16));
  EXPECT_NE(eh.id(), empty.id());
  EXPECT_EQ(eh.dtype(), DType::F16);
  EXPECT_EQ(eh.dims(), (std::vector<std::size_t>{0, 3}));
  // Recorded for a tracked input.
  const Tensor var = tensor<float>({1.0f}, Shape{1}, true);
  auto v = ok(var.to_dtype(DType::BF16));
  ASSERT_NE(v.op().node(), nullptr);
  EXPECT_EQ(v.op().node()->name, "to_dtype");
  EXPECT_EQ(v.op().node()->inputs[0].id(), var.id());
  auto own = ok(var.to_dtype(DType::F32));
  EXPECT_EQ(own.id(), var.id());
}

TEST(TensorUnaryTest, ToDeviceReturnsTheTensorOrTheNotBuiltError) {
  const Tensor t = tensor<float>({1.0f}, Shape{1});
  const Tensor empty = tensor<float>({}, Shape{0});
  for (const Tensor& x : {t, empty}) {
    auto same = ok(x.to_device(Device::cpu()));
    EXPECT_EQ(same.id(), x.id());
  }
  auto c = t.to_device(Device::cuda());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(err(c).kind(), Error::no_cuda_support().kind());
  EXPECT_EQ(err(c).message(), Error::no_cuda_support().message());
  auto m = t.to_device(Device::metal());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(err(m).kind(), Error::no_metal_support().kind());
  EXPECT_EQ(err(m).message(), Error::no_metal_support().message());
}

TEST(TensorUnaryTest, KernelErrorsPassThroughExactly) {
  const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78};
  const std::vector<std::size_t> dims = {4};
  auto f4 = ok(Tensor::from_raw_buffer(bytes, DType::F4, dims, Device::cpu()));
  const Tensor u32 = tensor<uint32_t>({1, 2}, Shape{2});
  const Tensor i64 = tensor<int64_t>({1, 2}, Shape{2});
  const Tensor i32 = tensor<int32_t>({1, 2}, Shape{2});
  const Tensor f32 = tensor<float>({1, 2}, Shape{2});
  struct Case {
    Result<Tensor> r;
    const char* msg;
  };
  const Case cases[] = {
      {u32.elu(1), "unsupported dtype U32 for op elu"},
      {i64.powf(2), "unsupported dtype I64 for op powf"},
      {i32.exp(), "unsupported dtype I32 for op unary"},
      {f4.exp(), "unsupported dtype F4 for op unary"},
      {f4.affine(2, 1), "unsupported dtype F4 for op map1"},
      {f4.elu(1), "unsupported dtype F4 for op elu"},
      {f4.powf(1), "unsupported dtype F4 for op powf"},
      {f4.to_dtype(DType::F32), "unsupported dtype F4 for op to_dtype"},
      {f32.to_dtype(DType::F6E2M3), "unsupported dtype F6E2M3 for op to_dtype"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.msg;
    EXPECT_EQ(err(c.r).kind(), ErrorKind::UnsupportedDTypeForOp);
    EXPECT_EQ(err(c.r).message(), c.msg);
  }
  // The shared lock was released on the error path: a writer gets in.
  { const StorageWriteGuard w = u32.storage_mut(); }
  { const StorageWriteGuard w = f4.storage_mut(); }
}

}  // namespace
}  // namespace tessra_core
