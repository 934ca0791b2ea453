// Tensor reductions: dimension resolution and its messages, keepdim and the
// dropped dimensions, records only for tracked value reductions, storage
// behaviour (empty inputs, ties, NaN) passed through, means, the whole-tensor
// forms and the cumulative sum.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"
#include "test_util.h"

namespace tessra_core {
namespace {

template <class T>
Tensor tensor(std::vector<T> v, Shape shape, bool is_variable = false) {
  auto t =
      ok(Tensor::from_vec_impl<T>(Vec<T>(v.begin(), v.end()), shape, Device::cpu(), is_variable));
  return t;
}

// Every element in row-major order of the tensor's own layout.
template <class T>
std::vector<T> values(const Tensor& t) {
  auto c = ok(t.force_contiguous());
  const Tensor all = c.view_with_layout(Layout::contiguous(Shape{t.elem_count()}), BackpropOp());
  return ok(all.to_vec1<T>());
}

std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(TensorReduceTest, MaxKeepsOrDropsTheDimensionAndAcceptsD) {
  const Tensor t = tensor<float>(iota(24), {2, 3, 4});
  auto kept = ok(t.max_keepdim(1));
  EXPECT_EQ(kept.shape(), Shape({2, 1, 4}));
  auto dropped = ok(t.max(1));
  EXPECT_EQ(dropped.shape(), Shape({2, 4}));
  EXPECT_EQ(values<float>(dropped), (std::vector<float>{8, 9, 10, 11, 20, 21, 22, 23}));
  EXPECT_EQ(values<float>(kept), values<float>(dropped));

  auto by_index = ok(t.max(2));
  auto by_d = ok(t.max(D::Last));
  EXPECT_EQ(by_d.shape(), Shape({2, 3}));
  EXPECT_EQ(values<float>(by_d), values<float>(by_index));
  auto by_from_end = ok(t.min(D::FromEnd(3)));
  EXPECT_EQ(values<float>(by_from_end), values<float>(ok(t.min(0))));
}

TEST(TensorReduceTest, EveryKindRefusesADimensionOfARankZeroTensorUnderItsName) {
  const Tensor s = tensor<float>({2.0f}, Shape());
  const std::vector<ReductionKind> kinds = {ReductionKind::Sum, ReductionKind::Min,
                                            ReductionKind::Max, ReductionKind::ArgMin,
                                            ReductionKind::ArgMax};
  for (ReductionKind kind : kinds) {
    const std::string name(to_string(kind));
    auto r = s.reduce_impl(0, false, kind);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(err(r).kind(), ErrorKind::DimensionOutOfRange);
    EXPECT_EQ(err(r).message(), name + ": dimension index 0 out of range for shape []");
    auto last = s.reduce_impl(D::Last, true, kind);
    ASSERT_FALSE(last.has_value()) << name;
    EXPECT_EQ(err(last).message(), name + ": dimension index -1 out of range for shape []");
  }
  const std::vector<std::pair<Result<Tensor>, std::string>> named = {
      {s.mean(0), "mean: dimension index 0 out of range for shape []"},
      {s.mean_keepdim(D::SecondLast), "mean-keepdim: dimension index -2 out of range for shape []"},
      {s.sum(D::FromEnd(3)), "sum: dimension index -3 out of range for shape []"},
      {s.cumsum(0), "cumsum: dimension index 0 out of range for shape []"},
  };
  for (const auto& [r, msg] : named) {
    ASSERT_FALSE(r.has_value()) << msg;
    EXPECT_EQ(err(r).message(), msg);
  }
}

TEST(TensorReduceTest, ArgExtremesPickTheLowestTiedPositionAndNeverRecord) {
  const Tensor x = tensor<float>({3, 7, 7, 5, 1, 1}, {2, 3}, /*is_variable=*/true);
  auto amax = ok(x.argmax(1));
  EXPECT_EQ(amax.dtype(), DType::U32);
  EXPECT_EQ(values<uint32_t>(amax), (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(amax.track_op());
  auto amin = ok(x.argmin_keepdim(1));
  EXPECT_EQ(amin.shape(), Shape({2, 1}));
  EXPECT_EQ(values<uint32_t>(amin), (std::vector<uint32_t>{0, 1}));
  EXPECT_FALSE(amin.track_op());
}

TEST(TensorReduceTest, ValueReductionsRecordTheirKindOnlyForTrackedInputs) {
  const Tensor var = tensor<float>({1, 2, 3, 4}, {2, 2}, true);
  const Tensor plain = tensor<float>({1, 2, 3, 4}, {2, 2});
  const std::vector<std::pair<ReductionKind, std::string>> kinds = {
      {ReductionKind::Sum, "sum"}, {ReductionKind::Min, "min"}, {ReductionKind::Max, "max"}};
  for (const auto& [kind, name] : kinds) {
    auto r = ok(var.reduce_impl(0, true, kind));
    ASSERT_NE(r.op().node(), nullptr) << name;
    EXPECT_EQ(r.op().node()->name, name);
    ASSERT_EQ(r.op().node()->inputs.size(), 1u);
    EXPECT_EQ(r.op().node()->inputs[0].id(), var.id());
    EXPECT_FALSE(r.is_variable());
    auto p = ok(plain.reduce_impl(0, true, kind));
    EXPECT_TRUE(p.op().is_none()) << name;
  }
}

TEST(TensorReduceTest, EmptyInputsFailForExtremesAndSumToZeros) {
  const Tensor e = tensor<float>({}, {0, 5});
  for (auto r : {e.min(1), e.argmax(1), e.max_keepdim(0), e.min_all()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(err(r).kind(), ErrorKind::EmptyTensor);
    EXPECT_EQ(err(r).message(), "empty tensor for reduce");
  }
  auto s = ok(e.sum(0));
  EXPECT_EQ(s.shape(), Shape({5}));
  EXPECT_EQ(values<float>(s), std::vector<float>(5, 0.0f));
  auto s1 = ok(e.sum_keepdim(1));
  EXPECT_EQ(s1.shape(), Shape({0, 1}));
}

TEST(TensorReduceTest, SumOverListsResolvesInOrderAndRefusesRepeats) {
  const Tensor m = tensor<float>(iota(6), {2, 3});
  auto dup = m.sum(std::vector<std::size_t>{1, 1});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(err(dup).kind(), ErrorKind::DuplicateDimension);
  EXPECT_EQ(err(dup).message(), "sum: duplicate dim index [1, 1] for shape [2, 3]");
  // A repeat is reported before an out-of-range entry after it.
  auto dup_first = m.sum(std::vector<std::size_t>{0, 0, 7});
  ASSERT_FALSE(dup_first.has_value());
  EXPECT_EQ(err(dup_first).message(), "sum: duplicate dim index [0, 0, 7] for shape [2, 3]");
  auto range = m.sum(std::vector<std::size_t>{0, 2});
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(err(range).message(), "sum: dimension index 2 out of range for shape [2, 3]");
  auto pair_dup = m.sum({D::Last, 1});
  ASSERT_FALSE(pair_dup.has_value());
  EXPECT_EQ(err(pair_dup).message(), "sum: duplicate dim index [1, 1] for shape [2, 3]");

  const Tensor t = tensor<float>(iota(24), {2, 3, 4});
  auto dropped = ok(t.sum(std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(dropped.shape(), Shape({3}));
  // Entry j sums t[i][j][k] over i and k.
  std::vector<float> want(3, 0.0f);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 4; ++k) want[j] += static_cast<float>(i * 12 + j * 4 + k);
  EXPECT_EQ(values<float>(dropped), want);
  auto kept = ok(t.sum_keepdim(std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(kept.shape(), Shape({1, 3, 1}));
  EXPECT_EQ(values<float>(kept), want);
  auto pair = ok(t.sum({D::Last, D::FromEnd(3)}));
  EXPECT_EQ(values<float>(pair), want);
}

TEST(TensorReduceTest, EmptyListSumCopiesAndSumAllOfRankZeroIsANewTensor) {
  const Tensor m = tensor<float>(iota(6), {2, 3});
  auto copy = ok(m.sum(std::vector<std::size_t>{}));
  EXPECT_EQ(copy.shape(), m.shape());
  EXPECT_NE(copy.id(), m.id());
  EXPECT_EQ(values<float>(copy), iota(6));

  const Tensor s = tensor<float>({4.5f}, Shape());
  auto all = ok(s.sum_all());
  EXPECT_EQ(all.rank(), 0u);
  EXPECT_NE(all.id(), s.id());
  EXPECT_EQ(ok(all.to_scalar<float>()), 4.5f);

  auto total = ok(m.sum_all());
  EXPECT_EQ(total.rank(), 0u);
  EXPECT_EQ(ok(total.to_scalar<float>()), 15.0f);
}

TEST(TensorReduceTest, SumReadsAStridedViewInItsLogicalOrder) {
  const Tensor m = tensor<float>(iota(6), {2, 3});
  auto t = ok(m.t());
  auto s = ok(t.sum(1));  // rows of the transposed view are the columns of m
  EXPECT_EQ(values<float>(s), (std::vector<float>{3, 5, 7}));
}

TEST(TensorReduceTest, NaNAndTiesComeFromTheStorageReduction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Tensor x = tensor<float>({nan, 1, 3, 2, nan, 2}, {2, 3});
  for (ReductionKind kind : {ReductionKind::Min, ReductionKind::Max}) {
    auto r = ok(x.reduce_impl(1, false, kind));
    auto direct = ok(x.storage()->reduce_op(kind, x.layout(), std::vector<std::size_t>{1}));
    const auto& want = *direct.get_if<CpuStorage>()->get_if<float>();
    const std::vector<float> got = values<float>(r);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i]));
      if (!std::isnan(want[i])) {
        EXPECT_EQ(got[i], want[i]);
      }
    }
  }
  for (ReductionKind kind : {ReductionKind::ArgMin, ReductionKind::ArgMax}) {
    auto r = ok(x.reduce_impl(1, false, kind));
    auto direct = ok(x.storage()->reduce_op(kind, x.layout(), std::vector<std::size_t>{1}));
    const auto& want = *direct.get_if<CpuStorage>()->get_if<uint32_t>();
    EXPECT_EQ(values<uint32_t>(r), std::vector<uint32_t>(want.begin(), want.end()));
  }
}

TEST(TensorReduceTest, MeansScaleTheSumInTheElementType) {
  const Tensor m = tensor<float>({1, 2, 3, 4}, {2, 2});
  auto mean = ok(m.mean(0));
  EXPECT_EQ(mean.shape(), Shape({2}));
  EXPECT_EQ(values<float>(mean), (std::vector<float>{2, 3}));
  auto kept = ok(m.mean_keepdim(0));
  EXPECT_EQ(kept.shape(), Shape({1, 2}));
  EXPECT_EQ(values<float>(kept), (std::vector<float>{2, 3}));
  auto all = ok(m.mean_all());
  EXPECT_EQ(all.rank(), 0u);
  EXPECT_EQ(ok(all.to_scalar<float>()), 2.5f);

  // Tracked input: the mean's record is the affine pass over the sum.
  const Tensor var = tensor<float>({1, 2, 3, 4}, {2, 2}, true);
  auto vm = ok(var.mean(D::Last));
  ASSERT_NE(vm.op().node(), nullptr);
  EXPECT_EQ(vm.op().node()->name, "affine");

  auto bad = m.mean_keepdim(2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(err(bad).message(), "mean-keepdim: dimension index 2 out of range for shape [2, 2]");
}

TEST(TensorReduceTest, MinAllOfRankZeroIsTheTensorItself) {
  const Tensor s = tensor<float>({-3.0f}, Shape());
  auto same = ok(s.min_all());
  EXPECT_EQ(same.id(), s.id());
  const Tensor m = tensor<float>({4, -1, 2, 0}, {2, 2});
  auto min = ok(m.min_all());
  EXPECT_EQ(min.rank(), 0u);
  EXPECT_EQ(ok(min.to_scalar<float>()), -1.0f);
  // A non-contiguous input is copied by the flattening first.
  auto t = ok(m.t());
  EXPECT_EQ(ok(ok(t.min_all()).to_scalar<float>()), -1.0f);
}

TEST(TensorReduceTest, CumsumRunsAlongTheDimension) {
  auto v = ok(tensor<float>({1, 2, 3}, {3}).cumsum(0));
  EXPECT_EQ(v.shape(), Shape({3}));
  EXPECT_EQ(values<float>(v), (std::vector<float>{1, 3, 6}));

  const Tensor m = tensor<float>({1, 2, 3, 4}, {2, 2});
  auto down = ok(m.cumsum(0));
  EXPECT_EQ(values<float>(down), (std::vector<float>{1, 2, 4, 6}));
  EXPECT_FALSE(down.is_contiguous());  // the swapped view of the product
  auto across = ok(m.cumsum(D::Last));
  EXPECT_EQ(values<float>(across), (std::vector<float>{1, 3, 3, 7}));
  EXPECT_TRUE(across.is_contiguous());

  // Rank 3 over the middle dimension: the triangular matrix is broadcast.
  const Tensor t = tensor<double>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {2, 3, 2});
  auto mid = ok(t.cumsum(1));
  EXPECT_EQ(mid.shape(), Shape({2, 3, 2}));
  EXPECT_EQ(values<double>(mid),
            (std::vector<double>{1, 2, 4, 6, 9, 12, 7, 8, 16, 18, 27, 30}));

  // A zero-length dimension gives an empty result of the same shape.
  auto empty = ok(tensor<float>({}, {2, 0}).cumsum(1));
  EXPECT_EQ(empty.shape(), Shape({2, 0}));
}

TEST(TensorReduceTest, CumsumPassesOnTheMatrixProductsTypeErrors) {
  auto r = tensor<uint32_t>({1, 2, 3}, {3}).cumsum(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(), "unsupported dtype U32 for op matmul");
}

}  // namespace
}  // namespace tessra_core
