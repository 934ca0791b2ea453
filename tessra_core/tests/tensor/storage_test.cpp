#include "tessra_core/storage.h"

#include "cpu/op.h"
#include "unwrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessra_core {
namespace {

constexpr const char* kNoCuda = "the tessra crate has not been built with cuda support";
constexpr const char* kNoMetal = "the tessra crate has not been built with metal support";
constexpr const char* kCudaPanic =
    "not implemented: cuda support has not been enabled, add `cuda` feature to enable.";

Storage f32(std::vector<float> v) {
  return Storage(CpuStorage::from_vec(Vec<float>(v.begin(), v.end())));
}

std::vector<float> f32_values(const Storage& s) {
  const Vec<float>* v = s.get_if<CpuStorage>()->get_if<float>();
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>{};
}

TEST(Storage, CpuArmAnswersItsQueries) {
  const Storage s(CpuStorage::from_vec(Vec<int16_t>{1, 2}));
  EXPECT_EQ(s.arm(), Storage::Arm::Cpu);
  EXPECT_EQ(s.dtype(), DType::I16);
  EXPECT_EQ(s.device(), Device::cpu());
  EXPECT_EQ(Storage(CudaStorage()).arm(), Storage::Arm::Cuda);
  EXPECT_EQ(Storage(MetalStorage()).arm(), Storage::Arm::Metal);
}

TEST(Storage, ChecksOnTwoCpuStorages) {
  const Storage a = f32({1});
  const Storage b(CpuStorage::from_vec(Vec<f16>{f16::from_bits(0)}));
  EXPECT_TRUE(a.same_device(b, "any"));
  EXPECT_TRUE(a.same_dtype(a, "any"));
  const Result<void> r = a.same_dtype(b, "where");
  ASSERT_FALSE(r);
  const auto* p = r.error().get_if<Error::BinaryDTypeMismatch>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lhs, DType::F32);
  EXPECT_EQ(p->rhs, DType::F16);
  EXPECT_EQ(p->op, "where");
}

// The device check asks each storage for its device: a placeholder has no
// answer and stops the process.
TEST(Storage, DeviceCheckAgainstAPlaceholderStops) {
  const Storage a = f32({1});
  const Storage c{CudaStorage()};
  try {
    (void)a.same_device(c, "add");
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), kCudaPanic);
  }
}

template <class B>
void expect_binary_dtype_mismatch(const char* name) {
  const Storage a = f32({1, 2});
  const Storage b(CpuStorage::from_vec(Vec<f16>{f16::from_bits(0), f16::from_bits(0)}));
  const Layout l = Layout::contiguous({2});
  const Result<Storage> r = a.binary_impl<B>(b, l, l);
  ASSERT_FALSE(r) << name;
  EXPECT_EQ(r.error().message(), std::string("dtype mismatch in ") + name + ", lhs: F32, rhs: F16");
}

TEST(Storage, BinaryImplNamesTheOperationInItsDTypeCheck) {
  expect_binary_dtype_mismatch<Add>("add");
  expect_binary_dtype_mismatch<Sub>("sub");
  expect_binary_dtype_mismatch<Mul>("mul");
  expect_binary_dtype_mismatch<Div>("div");
  expect_binary_dtype_mismatch<Maximum>("maximum");
  expect_binary_dtype_mismatch<Minimum>("minimum");
}

TEST(Storage, BinaryImplForwardsToTheCpuArm) {
  const Storage a = f32({1, 2, 3, 4, 5, 6});
  const Storage b = f32({10});
  // rhs broadcast over a 2x3 lhs by zero strides.
  const Layout ll = Layout::contiguous({2, 3});
  const Layout rl({2, 3}, {0, 0}, 0);
  const auto r = ok(a.binary_impl<Sub>(b, ll, rl));
  EXPECT_EQ(r.arm(), Storage::Arm::Cpu);
  EXPECT_EQ(f32_values(r), (std::vector<float>{-9, -8, -7, -6, -5, -4}));
}

TEST(Storage, UnaryImplForwardsOrFailsPerArm) {
  const Storage a = f32({1, -2, 3});
  const auto r = ok(a.unary_impl<Neg>(Layout({2}, {2}, 0)));
  EXPECT_EQ(f32_values(r), (std::vector<float>{-1, -3}));

  // The CPU kernel's refusal passes through unchanged.
  const Storage u(CpuStorage::from_vec(Vec<int32_t>{1}));
  const Result<Storage> refused = u.unary_impl<Exp>(Layout::contiguous({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported dtype I32 for op unary");

  const Layout l = Layout::contiguous({1});
  EXPECT_EQ(Storage(CudaStorage()).unary_impl<Exp>(l).error().message(), kNoCuda);
  EXPECT_EQ(Storage(MetalStorage()).unary_impl<Exp>(l).error().message(), kNoMetal);
}

TEST(Storage, MatmulChecksTypesBeforeTheProduct) {
  const Storage a = f32({1, 2, 3, 4});
  const Storage b(CpuStorage::from_vec(Vec<double>{1, 0, 0, 1}));
  const Layout l = Layout::contiguous({2, 2});
  const Result<Storage> bad = a.matmul(b, {1, 2, 2, 2}, l, l);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dtype mismatch in matmul, lhs: F32, rhs: F64");

  const Storage id = f32({1, 0, 0, 1});
  const auto product = ok(a.matmul(id, {1, 2, 2, 2}, l, l));
  EXPECT_EQ(f32_values(product), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Storage, ReduceOpForwards) {
  const Storage a = f32({1, 2, 3, 4, 5, 6});
  const std::vector<std::size_t> dims{1};
  const auto r = ok(a.reduce_op(ReductionKind::Sum, Layout::contiguous({2, 3}), dims));
  EXPECT_EQ(f32_values(r), (std::vector<float>{6, 15}));
  EXPECT_EQ(Storage(CudaStorage())
                .reduce_op(ReductionKind::Max, Layout::contiguous({1}), dims)
                .error()
                .message(),
            kNoCuda);
}

TEST(Storage, ConstSetWritesInPlace) {
  Storage s = f32({0, 0, 0, 0});
  ASSERT_TRUE(s.const_set(Scalar(7.0f), Layout({2}, {2}, 1)));
  EXPECT_EQ(f32_values(s), (std::vector<float>{0, 7, 0, 7}));
  Storage m{MetalStorage()};
  EXPECT_EQ(m.const_set(Scalar(1.0f), Layout::contiguous({1})).error().message(), kNoMetal);
}

TEST(Storage, CopiesWriteTheDestination) {
  const Storage src = f32({0, 1, 2, 3, 4, 5});
  Storage dst = f32({9, 9, 9, 9, 9, 9, 9});
  // The transpose of a 2x3 source, packed from element 1 on.
  ASSERT_TRUE(src.copy_strided_src(dst, 1, Layout({3, 2}, {1, 3}, 0)));
  EXPECT_EQ(f32_values(dst), (std::vector<float>{9, 0, 3, 1, 4, 2, 5}));

  Storage dst2 = f32({9, 9, 9, 9});
  // Two rows of two from row stride 3 into row stride 2.
  ASSERT_TRUE(src.copy2d(dst2, 2, 2, 3, 2, 1, 0));
  EXPECT_EQ(f32_values(dst2), (std::vector<float>{1, 2, 4, 5}));

  Storage wrong_type(CpuStorage::from_vec(Vec<double>(6)));
  EXPECT_FALSE(src.copy_strided_src(wrong_type, 0, Layout::contiguous({6})));
}

TEST(Storage, CopiesBetweenPlaceholdersFail) {
  const Storage c{CudaStorage()};
  Storage d{CudaStorage()};
  EXPECT_EQ(c.copy_strided_src(d, 0, Layout::contiguous({1})).error().message(), kNoCuda);
  const Storage m{MetalStorage()};
  Storage n{MetalStorage()};
  EXPECT_EQ(m.copy2d(n, 1, 1, 1, 1, 0, 0).error().message(), kNoMetal);
}

TEST(Storage, TryCloneIsADeepCopyOfTheWholeArray) {
  const Storage empty(CpuStorage::from_vec(Vec<uint8_t>{}));
  const auto e = ok(empty.try_clone(Layout::contiguous({0})));
  EXPECT_EQ(e.dtype(), DType::U8);
  EXPECT_EQ(e.get_if<CpuStorage>()->len(), 0u);

  Storage b(CpuStorage::from_vec(Vec<bf16>{bf16::from_bits(1), bf16::from_bits(2),
                                           bf16::from_bits(3)}));
  // The layout does not limit the copy.
  auto c = ok(b.try_clone(Layout::contiguous({1})));
  (*b.get_if<CpuStorage>()->get_if<bf16>())[0] = bf16::from_bits(99);
  const Vec<bf16>& copy = *c.get_if<CpuStorage>()->get_if<bf16>();
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].bits, 1);
  EXPECT_EQ(copy[2].bits, 3);
  EXPECT_NE(copy.data(), b.get_if<CpuStorage>()->get_if<bf16>()->data());

  const Storage packed(CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>{0xAB, 0xCD}));
  const auto p = ok(packed.try_clone(Layout::contiguous({4})));
  EXPECT_EQ(p.dtype(), DType::F4);
  EXPECT_EQ(p.get_if<CpuStorage>()->bytes()[1], 0xCD);

  EXPECT_EQ(Storage(CudaStorage()).try_clone(Layout::contiguous({1})).error().message(), kNoCuda);
}

// ---- Custom operations ----

// Sums all its inputs' addressed elements (row-major) into a rank-1 result,
// counting calls to name().
struct SumAll : CustomOp1, CustomOp2, CustomOp3 {
  mutable int name_calls = 0;
  mutable std::vector<float> seen;

  std::string name() const override {
    ++name_calls;
    return "sum-all";
  }
  void take(const CpuStorage& s, const Layout& l) const {
    const Vec<float>& v = *s.get_if<float>();
    for (std::size_t off : l.strided_index()) seen.push_back(v[off]);
  }
  Result<std::pair<CpuStorage, Shape>> result() const {
    float total = 0;
    for (float v : seen) total += v;
    return std::pair<CpuStorage, Shape>(CpuStorage::from_vec(Vec<float>{total}), Shape({1}));
  }
  Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s,
                                               const Layout& l) const override {
    take(s, l);
    return result();
  }
  Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s1, const Layout& l1,
                                               const CpuStorage& s2,
                                               const Layout& l2) const override {
    take(s1, l1);
    take(s2, l2);
    return result();
  }
  Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s1, const Layout& l1,
                                               const CpuStorage& s2, const Layout& l2,
                                               const CpuStorage& s3,
                                               const Layout& l3) const override {
    take(s1, l1);
    take(s2, l2);
    take(s3, l3);
    return result();
  }
};

TEST(Storage, ApplyOp1CallsTheArmsEntry) {
  SumAll op;
  const Storage a = f32({1, 2, 3, 4});
  const auto r = ok(a.apply_op1(Layout({2}, {2}, 1), op));
  EXPECT_EQ(op.seen, (std::vector<float>{2, 4}));
  EXPECT_EQ(f32_values(r.first), (std::vector<float>{6}));
  EXPECT_EQ(r.second, Shape({1}));

  // The GPU arms go to the operation's GPU entries (default: a failure).
  const Layout l = Layout::contiguous({1});
  const auto c = Storage(CudaStorage()).apply_op1(l, op);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no cuda implementation for sum-all");
  const auto m = Storage(MetalStorage()).apply_op1(l, op);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Metal error no metal implementation for sum-all");
}

TEST(Storage, ApplyOp2And3AskTheNameThenComputeInOperandOrder) {
  const Storage a = f32({1, 2});
  const Storage b = f32({10});
  const Storage c = f32({100, 200});
  const Layout la = Layout::contiguous({2});
  const Layout lb = Layout::contiguous({1});
  {
    SumAll op;
    const auto r = ok(a.apply_op2(la, b, lb, static_cast<const CustomOp2&>(op)));
    EXPECT_EQ(op.name_calls, 1);
    EXPECT_EQ(op.seen, (std::vector<float>{1, 2, 10}));
    EXPECT_EQ(f32_values(r.first), (std::vector<float>{13}));
  }
  {
    SumAll op;
    const auto r = a.apply_op3(la, b, lb, c, Layout({1}, {1}, 1), static_cast<const CustomOp3&>(op));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(op.name_calls, 1);
    EXPECT_EQ(op.seen, (std::vector<float>{1, 2, 10, 200}));
  }
}

// ---- Convolution parameters ----

TEST(ParamsConv2D, OutDims) {
  struct Case {
    std::size_t padding, stride, dilation;
    std::vector<std::size_t> out;
  };
  const Case cases[] = {
      {1, 2, 1, {1, 8, 3, 3}},
      {0, 1, 2, {1, 8, 1, 1}},
      {0, 1, 1, {1, 8, 3, 3}},
      {2, 3, 1, {1, 8, 3, 3}},  // (5 + 4 - 2 - 1) / 3 + 1 = 3
  };
  for (const Case& c : cases) {
    ParamsConv2D p;
    p.b_size = 1;
    p.c_out = 8;
    p.c_in = 4;
    p.i_h = p.i_w = 5;
    p.k_h = p.k_w = 3;
    p.padding = c.padding;
    p.stride = c.stride;
    p.dilation = c.dilation;
    EXPECT_EQ(p.out_dims(), c.out) << c.padding << " " << c.stride << " " << c.dilation;
  }
  ParamsConv2D wide;
  wide.b_size = 2;
  wide.c_out = 3;
  wide.i_h = 4;
  wide.i_w = 9;
  wide.k_h = 1;
  wide.k_w = 2;
  EXPECT_EQ(wide.out_dims(), (std::vector<std::size_t>{2, 3, 4, 8}));
}

}  // namespace
}  // namespace tessra_core
