#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tessra_core/tensor.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

const Device kCpu = Device::cpu();

// A contiguous F32 tensor of n elements holding 0, 1, 2, ...
Tensor iota(std::size_t n) {
  Vec<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return ok(Tensor::from_vec(std::move(v), Shape(n), kCpu));
}

// A view of `base`'s storage with the given layout.
Tensor view(const Tensor& base, std::vector<std::size_t> dims, std::vector<std::size_t> stride,
            std::size_t offset) {
  return base.view_with_layout(Layout(Shape(std::move(dims)), std::move(stride), offset),
                               BackpropOp());
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "(ok)" : r.error().message();
}

// ---- Rank and element-type checks, in order ----

TEST(TensorRead, RankIsCheckedFirst) {
  const Tensor scalar = ok(Tensor::new_(1.0f, kCpu));
  const Result<std::vector<float>> r0 = scalar.to_vec1<float>();
  ASSERT_FALSE(r0);
  const auto* p = r0.error().get_if<Error::UnexpectedRank>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expected, 1u);
  EXPECT_EQ(p->got, 0u);
  EXPECT_EQ(p->shape, Shape());
  EXPECT_EQ(r0.error().message(), "unexpected rank, expected: 1, got: 0 ([])");

  const Tensor m = ok(iota(6).reshape({2, 3}));
  EXPECT_EQ(error_text(m.to_vec1<float>()), "unexpected rank, expected: 1, got: 2 ([2, 3])");
  EXPECT_EQ(error_text(iota(1).to_scalar<float>()), "unexpected rank, expected: 0, got: 1 ([1])");
  EXPECT_EQ(error_text(ok(iota(24).reshape({2, 3, 4})).to_vec2<float>()),
            "unexpected rank, expected: 2, got: 3 ([2, 3, 4])");

  // The rank error wins over the element-type error.
  const Tensor bytes = ok(Tensor::zeros({2, 2}, DType::U8, kCpu));
  EXPECT_EQ(error_text(bytes.to_vec1<float>()), "unexpected rank, expected: 1, got: 2 ([2, 2])");
}

TEST(TensorRead, ElementTypeMustMatchExactly) {
  const Tensor bytes = ok(Tensor::zeros({3}, DType::U8, kCpu));
  const Result<std::vector<float>> r = bytes.to_vec1<float>();
  ASSERT_FALSE(r);
  const auto* p = r.error().get_if<Error::UnexpectedDType>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expected, DType::F32);
  EXPECT_EQ(p->got, DType::U8);
  EXPECT_EQ(r.error().message(), "unexpected dtype, expected: F32, got: U8");

  // One-byte types are distinct, storage-only ones included.
  const uint8_t raw[] = {1, 2};
  const std::size_t dims[] = {2};
  const Tensor f4 = ok(Tensor::from_raw_buffer(raw, DType::F4, dims, kCpu));
  EXPECT_EQ(error_text(f4.to_vec1<uint8_t>()), "unexpected dtype, expected: U8, got: F4");
  const Tensor f8 = ok(Tensor::from_raw_buffer(raw, DType::F8E4M3, dims, kCpu));
  EXPECT_EQ(error_text(f8.to_vec1<uint8_t>()), "unexpected dtype, expected: U8, got: F8E4M3");
  EXPECT_EQ(error_text(ok(Tensor::new_(int64_t{1}, kCpu)).to_scalar<int32_t>()),
            "unexpected dtype, expected: I32, got: I64");
}

// ---- to_scalar ----

TEST(TensorRead, ScalarReadsTheElementAtTheStartOffset) {
  EXPECT_EQ(ok(ok(Tensor::new_(2.5, kCpu)).to_scalar<double>()), 2.5);
  const Tensor base = iota(10);
  EXPECT_EQ(ok(view(base, {}, {}, 5).to_scalar<float>()), 5.0f);
  EXPECT_EQ(ok(ok(base.get(7)).to_scalar<float>()), 7.0f);
}

// ---- to_vec1 ----

TEST(TensorRead, Vec1ThroughTheLayout) {
  const Tensor base = iota(12);
  struct Case {
    std::size_t size, stride, offset;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {4, 1, 3, {3, 4, 5, 6}},  // contiguous at an offset
      {4, 2, 3, {3, 5, 7, 9}},  // strided
      {3, 0, 3, {3, 3, 3}},     // broadcast
      {1, 5, 11, {11}},         // size 1: stride not looked at
      {0, 1, 7, {}},            // empty, at a non-zero offset
      {0, 4, 12, {}},           // empty, offset at the end of the storage
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok(view(base, {c.size}, {c.stride}, c.offset).to_vec1<float>()), c.expected)
        << "size " << c.size << " stride " << c.stride << " offset " << c.offset;
  }
  EXPECT_TRUE(ok(ok(Tensor::zeros({0}, DType::F32, kCpu)).to_vec1<float>()).empty());
}

// ---- to_vec2 ----

TEST(TensorRead, Vec2ContiguousAndStrided) {
  const Tensor base = iota(6);
  EXPECT_EQ(ok(ok(base.reshape({3, 2})).to_vec2<float>()),
            (std::vector<std::vector<float>>{{0, 1}, {2, 3}, {4, 5}}));
  // The transpose of the contiguous 3x2: element (i, j) is storage element 2j + i.
  EXPECT_EQ(ok(view(base, {2, 3}, {1, 2}, 0).to_vec2<float>()),
            (std::vector<std::vector<float>>{{0, 2, 4}, {1, 3, 5}}));
  // Broadcast rows at an offset.
  EXPECT_EQ(ok(view(base, {3, 2}, {0, 1}, 4).to_vec2<float>()),
            (std::vector<std::vector<float>>{{4, 5}, {4, 5}, {4, 5}}));
  // A contiguous block inside the storage.
  EXPECT_EQ(ok(view(base, {2, 2}, {2, 1}, 2).to_vec2<float>()),
            (std::vector<std::vector<float>>{{2, 3}, {4, 5}}));
}

TEST(TensorRead, Vec2EmptyShapes) {
  const Tensor rows = ok(Tensor::zeros({2, 0}, DType::U32, kCpu));
  EXPECT_EQ(ok(rows.to_vec2<uint32_t>()), (std::vector<std::vector<uint32_t>>{{}, {}}));
  const Tensor none = ok(Tensor::zeros({0, 5}, DType::U32, kCpu));
  EXPECT_TRUE(ok(none.to_vec2<uint32_t>()).empty());
}

// ---- Every representation ----

template <class T>
class TensorReadTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint8_t, uint32_t, int16_t, int32_t, int64_t, bf16, f16,
                                      float, double, f8e4m3>;
TYPED_TEST_SUITE(TensorReadTyped, ElementTypes);

TYPED_TEST(TensorReadTyped, RoundTripThroughEachReadBack) {
  using T = TypeParam;
  Vec<T> data(6);
  for (std::size_t i = 0; i < 6; ++i) data[i] = WithDType<T>::from_f64(static_cast<double>(i));
  const std::vector<T> expected(data.begin(), data.end());
  const Tensor t = ok(Tensor::from_vec(std::move(data), {6}, kCpu));
  EXPECT_EQ(t.dtype(), WithDType<T>::ELEMENT_TYPE);

  const std::vector<T> flat = ok(t.template to_vec1<T>());
  ASSERT_EQ(flat.size(), 6u);
  const auto rows = ok(ok(t.reshape({2, 3})).template to_vec2<T>());
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::memcmp(&flat[i], &expected[i], sizeof(T)), 0) << i;
    EXPECT_EQ(std::memcmp(&rows[i / 3][i % 3], &expected[i], sizeof(T)), 0) << i;
  }
  const T last = ok(ok(t.get(5)).template to_scalar<T>());
  EXPECT_EQ(std::memcmp(&last, &expected[5], sizeof(T)), 0);
}

// ---- Safety and concurrency ----

// A layout built against the storage invariant is refused, not read past.
TEST(TensorRead, LayoutBeyondTheStorageIsRefused) {
  const Tensor base = iota(4);
  const Result<std::vector<float>> r = view(base, {3}, {2}, 0).to_vec1<float>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Message);
  EXPECT_FALSE(view(base, {}, {}, 4).to_scalar<float>());
  EXPECT_FALSE(view(base, {2, 2}, {2, 1}, 1).to_vec2<float>());
}

// The copy is taken under the shared lock: a writer holding the storage's
// exclusive lock across two writes is never seen half-way.
TEST(TensorRead, ReadersNeverSeeAHalfWrittenStorage) {
  const Tensor t = ok(Tensor::zeros({256}, DType::F32, kCpu));
  std::atomic<bool> torn{false};
  {
    std::jthread writer([&] {
      for (int i = 1; i <= 200; ++i) {
        StorageWriteGuard w = t.storage_mut();
        ASSERT_TRUE(w->const_set(Scalar(static_cast<float>(i)), Layout::contiguous({128})));
        ASSERT_TRUE(w->const_set(Scalar(static_cast<float>(i)), Layout({128}, {1}, 128)));
      }
    });
    std::jthread reader([&] {
      for (int i = 0; i < 200; ++i) {
        const std::vector<float> v = ok(t.to_vec1<float>());
        if (v.front() != v.back()) torn = true;
      }
    });
  }
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace tessra_core
