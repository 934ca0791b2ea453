// Arg-sort along the last dimension: order and ties in both directions, NaN
// placement, every element type, long vocabulary-sized rows, many rows in
// parallel, views, and the errors.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessra_core/placeholder_backend.h"
#include "cpu/sort.h"
#include "tessra_core/tensor.h"
#include "tensor_test_util.h"

namespace tessra_core {
namespace {

std::vector<uint32_t> positions(const Tensor& t, bool asc) {
  const Tensor r = ok(t.arg_sort_last_dim(asc));
  EXPECT_EQ(r.dtype(), DType::U32);
  EXPECT_EQ(r.dims(), t.dims());
  EXPECT_FALSE(r.op().has_op());
  return flat<uint32_t>(r);
}

TEST(ArgSort, TiesKeepIncreasingPositionInBothDirections) {
  const Tensor t = tensor<int32_t>({3, 1, 3, 1}, Shape(4));
  EXPECT_EQ(positions(t, true), (std::vector<uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(positions(t, false), (std::vector<uint32_t>{0, 2, 1, 3}));
  // -0 and +0 are equal.
  const Tensor z = tensor<float>({0.0f, -0.0f, -1.0f}, Shape(3));
  EXPECT_EQ(positions(z, true), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(positions(z, false), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(ArgSort, IntegerOrders) {
  EXPECT_EQ(positions(tensor<uint8_t>({255, 0}, Shape(2)), true), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(positions(tensor<int16_t>({5, -2}, Shape(2)), true), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(positions(tensor<uint32_t>({0x80000000u, 1}, Shape(2)), true),
            (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(positions(tensor<int64_t>({std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min(), 0},
                                      Shape(3)),
                      true),
            (std::vector<uint32_t>{1, 2, 0}));
}

// NaN values come after every number, in position order, in both directions;
// the same for every float type (its own NaN encodings).
TEST(ArgSort, NanComesLastForEveryFloatType) {
  const std::vector<uint32_t> asc = {3, 1, 4, 0, 2};
  const std::vector<uint32_t> desc = {1, 4, 3, 0, 2};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Tensor f = tensor<float>({nan, 1, -nan, 0, 1}, Shape(5));
  EXPECT_EQ(positions(f, true), asc);
  EXPECT_EQ(positions(f, false), desc);
  const Tensor d = tensor<double>({std::nan("7"), 1, -std::nan("1"), 0, 1}, Shape(5));
  EXPECT_EQ(positions(d, true), asc);
  EXPECT_EQ(positions(d, false), desc);
  const Tensor b = tensor<bf16>({bf16::from_bits(0x7FC1), bf16::from_bits(0x3F80),
                                 bf16::from_bits(0xFF81), bf16::from_bits(0x8000),
                                 bf16::from_bits(0x3F80)},
                                Shape(5));
  EXPECT_EQ(positions(b, true), asc);
  EXPECT_EQ(positions(b, false), desc);
  const Tensor h = tensor<f16>({f16::from_bits(0x7C01), f16::from_bits(0x3C00),
                                f16::from_bits(0xFE00), f16::from_bits(0x0000),
                                f16::from_bits(0x3C00)},
                               Shape(5));
  EXPECT_EQ(positions(h, true), asc);
  EXPECT_EQ(positions(h, false), desc);
  const Tensor e = tensor<f8e4m3>({f8e4m3::from_bits(0x7F), f8e4m3::from_bits(0x38),
                                   f8e4m3::from_bits(0xFF), f8e4m3::from_bits(0x80),
                                   f8e4m3::from_bits(0x38)},
                                  Shape(5));
  EXPECT_EQ(positions(e, true), asc);
  EXPECT_EQ(positions(e, false), desc);
  // Infinities are values, not NaN.
  const Tensor inf = tensor<f16>({f16::from_bits(0x7C00), f16::from_bits(0xFC00),
                                  f16::from_bits(0x3C00)},
                                 Shape(3));
  EXPECT_EQ(positions(inf, true), (std::vector<uint32_t>{1, 2, 0}));
}

// The order a row must come out in: stable by value, NaN last.
std::vector<uint32_t> reference(const std::vector<float>& row, bool asc) {
  std::vector<uint32_t> idx(row.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t i, uint32_t j) {
    const float a = row[i], b = row[j];
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return asc ? a < b : a > b;
  });
  return idx;
}

TEST(ArgSort, VocabularySizedRowWithDuplicatesAndNan) {
  const std::size_t n = 150000;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, 999);
  std::vector<float> row(n);
  for (float& v : row) v = static_cast<float>(pick(rng)) * 0.25f - 100.0f;
  for (std::size_t i = 7; i < n; i += 9973) row[i] = std::numeric_limits<float>::quiet_NaN();
  const Tensor t = tensor<float>(row, Shape({1, n}));
  for (bool asc : {true, false}) {
    const std::vector<uint32_t> got = positions(t, asc);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got, reference(row, asc)) << (asc ? "ascending" : "descending");
  }
}

TEST(ArgSort, RowsOfOneAndManyRowsInParallel) {
  EXPECT_EQ(positions(tensor<float>({5, 4, 3}, Shape({3, 1})), true),
            (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(positions(tensor<double>({2.5}, Shape(1)), false), (std::vector<uint32_t>{0}));
  // 64 rows of 1,000: each row is sorted on its own.
  const std::size_t rows = 64, len = 1000;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(-50, 50);
  std::vector<float> v(rows * len);
  for (float& x : v) x = static_cast<float>(pick(rng));
  const Tensor t = tensor<float>(v, Shape({rows, len}));
  for (bool asc : {true, false}) {
    const std::vector<uint32_t> got = positions(t, asc);
    ASSERT_EQ(got.size(), rows * len);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::vector<float> row(v.begin() + r * len, v.begin() + (r + 1) * len);
      const std::vector<uint32_t> part(got.begin() + r * len, got.begin() + (r + 1) * len);
      ASSERT_EQ(part, reference(row, asc)) << "row " << r;
    }
  }
  // A last dimension of size 0: an empty U32 tensor of the same shape.
  EXPECT_TRUE(positions(tensor<float>({}, Shape({2, 0})), true).empty());
}

TEST(ArgSort, ViewStartingInsideItsStorageSortsItsOwnRows) {
  const Tensor m = tensor<int32_t>({9, 8, 7, 1, 3, 2, 6, 4, 5, 0, 0, 0}, Shape({4, 3}));
  const Tensor mid = ok(m.narrow(0, 1, 2));
  EXPECT_EQ(positions(mid, true), (std::vector<uint32_t>{0, 2, 1, 1, 2, 0}));
}

TEST(ArgSort, SortLastDimGivesValuesThenPositions) {
  const Tensor t = tensor<float>({3, 1, 2, -1, 5, 0}, Shape({2, 3}));
  const auto r = ok(t.sort_last_dim(false));
  EXPECT_EQ(flat<float>(r.first), (std::vector<float>{3, 2, 1, 5, 0, -1}));
  EXPECT_EQ(flat<uint32_t>(r.second), (std::vector<uint32_t>{0, 2, 1, 1, 2, 0}));
}

TEST(ArgSort, Errors) {
  const Tensor scalar = tensor<float>({1}, Shape());
  EXPECT_EQ(err(scalar.arg_sort_last_dim(true)).message(), "empty last-dim in arg-sort");
  const Tensor m = tensor<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  const Tensor mt = ok(m.t());
  EXPECT_EQ(err(mt.arg_sort_last_dim(true)).message(),
            "arg_sort_last_dim only supports contiguous tensors");
  EXPECT_EQ(err(mt.sort_last_dim(true)).message(),
            "sort_last_dim only supports contiguous tensors");
  auto f4 = ok(Tensor::from_raw_buffer(std::vector<uint8_t>{1, 2}, DType::F4,
                                       std::vector<std::size_t>{2}, Device::cpu()));
  EXPECT_EQ(err(f4.arg_sort_last_dim(true)).message(), "unsupported dtype F4 for op argsort");
  const ArgSort op(true, 3);
  EXPECT_EQ(op.name(), "argsort");
  const Layout l = Layout::contiguous(Shape(3));
  EXPECT_EQ(err(op.cuda_fwd(CudaStorage{}, l)).message(), "no cuda implementation for argsort");
  EXPECT_EQ(err(op.metal_fwd(MetalStorage{}, l)).message(),
            "Metal error no metal implementation for argsort");
  EXPECT_EQ(err(op.bwd(m, m, m)).message(), "backward is not supported for argsort");
}

}  // namespace
}  // namespace tessra_core
