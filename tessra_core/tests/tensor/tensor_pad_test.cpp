// Zero padding, repetition, coordinate grids, the triangular mask, average
// pooling and nearest-neighbour resizing, with the pooling and resizing
// kernels of the CPU storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessra_core/half.h"
#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

// ---- pad_with_zeros ----

TEST(TensorPad, ZerosBeforeAndAfter) {
  const Tensor t = iota(Shape{2, 3}, 1.0f);
  auto both = ok(t.pad_with_zeros(1, 1, 2));
  EXPECT_EQ(both.dims(), (Sizes{2, 6}));
  EXPECT_EQ(values(both), (std::vector<float>{0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0}));
  auto right = ok(t.pad_with_zeros(D::Last, 0, 2));
  EXPECT_EQ(values(right), (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
  auto left = ok(t.pad_with_zeros(0, 1, 0));
  EXPECT_EQ(values(left), (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6}));
  auto ints = ok(iota<int16_t>(Shape{2}, 7).pad_with_zeros(0, 1, 1));
  EXPECT_EQ(ints.dtype(), DType::I16);
  EXPECT_EQ(values<int16_t>(ints), (std::vector<int16_t>{0, 7, 8, 0}));
}

TEST(TensorPad, NothingToAddReturnsTheTensorUnchecked) {
  const Tensor t = iota(Shape{2, 3});
  auto same = ok(t.pad_with_zeros(9, 0, 0));
  EXPECT_EQ(same.id(), t.id());
  EXPECT_EQ(message(t.pad_with_zeros(2, 1, 0)),
            "pad_with_zeros: dimension index 2 out of range for shape [2, 3]");
}

// ---- repeat ----

TEST(TensorRepeat, TilesLeadingDimensions) {
  const Tensor t = iota(Shape{2, 3});
  struct Case {
    Shape counts;
    Sizes dims;
  };
  const std::vector<Case> cases = {
      {Shape{2, 2}, {4, 6}}, {Shape(3), {6, 3}}, {Shape{2, 1, 1}, {2, 2, 3}}, {Shape{0, 1}, {2, 3}},
  };
  for (const Case& c : cases) {
    auto r = ok(t.repeat(c.counts));
    EXPECT_EQ(r.dims(), c.dims) << to_string(c.counts);
  }
  auto r = ok(t.repeat(Shape{1, 2}));
  EXPECT_EQ(values(r), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  EXPECT_EQ(ok(t.repeat(Shape{1, 1})).id(), t.id());
  EXPECT_EQ(ok(t.repeat(Shape())).id(), t.id());
}

// ---- meshgrid / triu2 ----

TEST(TensorMeshgrid, IjAndXyIndexing) {
  const Tensor x = tensor({1.0f, 2.0f, 3.0f}, Shape{3});
  const Tensor y = tensor({4.0f, 5.0f}, Shape{2});
  const std::vector<Tensor> xy = {x, y};
  auto ij = ok(Tensor::meshgrid(xy, false));
  ASSERT_EQ(ij.size(), 2u);
  EXPECT_EQ((ij)[0].dims(), (Sizes{3, 2}));
  EXPECT_EQ(values((ij)[0]), (std::vector<float>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(values((ij)[1]), (std::vector<float>{4, 5, 4, 5, 4, 5}));
  auto g = ok(Tensor::meshgrid(xy, true));
  EXPECT_EQ((g)[0].dims(), (Sizes{2, 3}));
  EXPECT_EQ(values((g)[0]), (std::vector<float>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(values((g)[1]), (std::vector<float>{4, 4, 4, 5, 5, 5}));
  const std::vector<Tensor> one = {x};
  EXPECT_EQ(message(Tensor::meshgrid(one, false)), "meshgrid expects at least two tensors");
  const std::vector<Tensor> bad = {x, iota(Shape{2, 2})};
  EXPECT_EQ(message(Tensor::meshgrid(bad, false)), "unexpected rank, expected: 1, got: 2 ([2, 2])");
}

TEST(TensorTriu2, UpperTriangleWithTheDiagonal) {
  auto t = ok(Tensor::triu2(3, DType::F32, Device::cpu()));
  EXPECT_EQ(t.dtype(), DType::F32);
  EXPECT_EQ(values(t), (std::vector<float>{1, 1, 1, 0, 1, 1, 0, 0, 1}));
  auto zero = ok(Tensor::triu2(0, DType::U8, Device::cpu()));
  EXPECT_EQ(zero.dims(), (Sizes{0, 0}));
  auto one = ok(Tensor::triu2(1, DType::I64, Device::cpu()));
  EXPECT_EQ(values<int64_t>(one), (std::vector<int64_t>{1}));
}

// ---- avg_pool2d_with_stride ----

TEST(TensorAvgPool2d, MeansOfWindows) {
  const Tensor img = iota(Shape{1, 1, 4, 4});
  auto p = ok(img.avg_pool2d_with_stride(2, 2));
  EXPECT_EQ(p.dims(), (Sizes{1, 1, 2, 2}));
  EXPECT_EQ(values(p), (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f}));
  auto s1 = ok(iota(Shape{1, 1, 3, 3}).avg_pool2d_with_stride(2, 1));
  EXPECT_EQ(values(s1), (std::vector<float>{2, 3, 5, 6}));
  auto s3 = ok(img.avg_pool2d_with_stride(2, 3));
  EXPECT_EQ(s3.dims(), (Sizes{1, 1, 1, 1}));
  auto rect = ok(iota(Shape{1, 1, 5, 5}).avg_pool2d_with_stride({1, 5}, {2, 1}));
  EXPECT_EQ(values(rect), (std::vector<float>{2, 12, 22}));
  // A transposed (strided) view is read through its strides.
  auto tr = ok(ok(img.transpose(2, 3)).avg_pool2d_with_stride(2, 2));
  EXPECT_EQ(values(tr), (std::vector<float>{2.5f, 10.5f, 4.5f, 12.5f}));
}

TEST(TensorAvgPool2d, TypesAndRecords) {
  // Half types sum in their own type, then scale by 1 / count.
  auto h = ok(tensor<f16>({f16::from_f32(1), f16::from_f32(2), f16::from_f32(3), f16::from_f32(6)},
                          Shape{1, 1, 2, 2})
                  .avg_pool2d_with_stride(2, 2));
  EXPECT_EQ(values<f16>(h)[0].to_f32(), 3.0f);
  // Integers divide the wrapped sum by the window size.
  auto i = ok(tensor<int32_t>({1, 2, 3, 7}, Shape{1, 1, 2, 2}).avg_pool2d_with_stride(2, 2));
  EXPECT_EQ(values<int32_t>(i), (std::vector<int32_t>{3}));
  EXPECT_TRUE(ok(iota(Shape{1, 1, 2, 2}).avg_pool2d_with_stride(1, 1)).op().is_none());
  auto rec = ok(iota(Shape{1, 1, 2, 2}, 0.0f, true).avg_pool2d_with_stride(1, 1));
  EXPECT_TRUE(rec.op().has_op());
}

TEST(TensorAvgPool2d, Refusals) {
  const Tensor img = iota(Shape{1, 1, 5, 5});
  EXPECT_EQ(message(img.avg_pool2d_with_stride(6, 1)),
            "kernel-size (6, 6) is larger than the input size 5,5");
  EXPECT_EQ(message(img.avg_pool2d_with_stride({3, 6}, {1, 1})),
            "kernel-size (3, 6) is larger than the input size 5,5");
  EXPECT_EQ(message(iota(Shape{1, 5, 5}).avg_pool2d_with_stride(2, 2)),
            "unexpected rank, expected: 4, got: 3 ([1, 5, 5])");
  EXPECT_EQ(message(img.avg_pool2d_with_stride({2, 2}, {0, 1})),
            "avg_pool2d: stride must be at least 1, got (0, 1)");
  EXPECT_EQ(message(img.avg_pool2d_with_stride({0, 2}, {1, 1})),
            "avg_pool2d: kernel size must be at least 1, got (0, 2)");
}

// ---- interpolate2d / upsample_nearest2d ----

TEST(TensorInterpolate2d, NearestNeighbour) {
  const Tensor img = tensor({1.0f, 2.0f, 3.0f, 4.0f}, Shape{1, 1, 2, 2});
  auto up = ok(img.interpolate2d(4, 4));
  EXPECT_EQ(values(up), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  auto down = ok(img.interpolate2d(1, 1));
  EXPECT_EQ(values(down), (std::vector<float>{1}));
  auto same = ok(img.upsample_nearest2d(4, 4));
  EXPECT_EQ(values(same), values(up));
  auto odd = ok(iota(Shape{1, 1, 1, 3}).interpolate2d(1, 2));  // scale 1.5: columns 0 and 1
  EXPECT_EQ(values(odd), (std::vector<float>{0, 1}));
  auto empty = ok(img.interpolate2d(0, 3));
  EXPECT_EQ(empty.dims(), (Sizes{1, 1, 0, 3}));
  EXPECT_EQ(message(iota(Shape{1, 2, 2}).interpolate2d(4, 4)),
            "unexpected rank, expected: 4, got: 3 ([1, 2, 2])");
  // An empty image cannot fill a non-empty output.
  EXPECT_FALSE(iota(Shape{1, 1, 0, 2}).interpolate2d(2, 2));
}

}  // namespace
}  // namespace tessra_core
