#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

constexpr const char* kNoCuda = "the tessra crate has not been built with cuda support";
constexpr const char* kNoMetal = "the tessra crate has not been built with metal support";

const Device kCpu = Device::cpu();

std::string error_text(const Result<Tensor>& r) { return r ? "(ok)" : r.error().message(); }

template <class T>
const Vec<T>& cpu_values(const Tensor& t) {
  // The storage outlives the guard through the tensor.
  return *t.storage()->get_if<CpuStorage>()->get_if<T>();
}

// ---- Fills ----

TEST(TensorCreate, ZerosOfAnyShape) {
  const Tensor e = ok(Tensor::zeros({2, 0, 3}, DType::F32, kCpu));
  EXPECT_EQ(e.rank(), 3u);
  EXPECT_EQ(e.elem_count(), 0u);
  EXPECT_EQ(e.stride(), (std::vector<std::size_t>{0, 3, 1}));

  const Tensor z = ok(Tensor::zeros(std::vector<std::size_t>{2, 2}, DType::I64, kCpu));
  EXPECT_EQ(ok(z.to_vec2<int64_t>()), (std::vector<std::vector<int64_t>>{{0, 0}, {0, 0}}));
  EXPECT_FALSE(z.is_variable());
  EXPECT_TRUE(z.op().is_none());

  const Tensor s = ok(Tensor::zeros(Shape(), DType::F64, kCpu));
  EXPECT_EQ(ok(s.to_scalar<double>()), 0.0);

  const Tensor v = ok(Tensor::zeros_impl(Shape(3), DType::F32, kCpu, true));
  EXPECT_TRUE(v.is_variable());
  EXPECT_TRUE(v.track_op());
}

TEST(TensorCreate, OnesPerElementType) {
  const Shape shape({2, 1, 2});
  EXPECT_EQ(ok(ok(ok(Tensor::ones(shape, DType::U8, kCpu)).reshape(Shape(4))).to_vec1<uint8_t>()),
            (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(cpu_values<int16_t>(ok(Tensor::ones(shape, DType::I16, kCpu)))[3], 1);
  EXPECT_EQ(cpu_values<double>(ok(Tensor::ones(shape, DType::F64, kCpu)))[0], 1.0);
  const Tensor b = ok(Tensor::ones(shape, DType::BF16, kCpu));
  for (const bf16 v : cpu_values<bf16>(b)) EXPECT_EQ(v.bits, 0x3F80);
  const Tensor h = ok(Tensor::ones(shape, DType::F16, kCpu));
  for (const f16 v : cpu_values<f16>(h)) EXPECT_EQ(v.bits, 0x3C00);
  const Tensor e = ok(Tensor::ones(shape, DType::F8E4M3, kCpu));
  ASSERT_EQ(cpu_values<f8e4m3>(e).size(), 4u);
  for (const f8e4m3 v : cpu_values<f8e4m3>(e)) EXPECT_EQ(v.bits, 0x38);
  const Tensor var = ok(Tensor::ones_impl(Shape(2), DType::U32, kCpu, true));
  EXPECT_TRUE(var.is_variable());
  EXPECT_EQ(ok(var.to_vec1<uint32_t>()), (std::vector<uint32_t>{1, 1}));
}

TEST(TensorCreate, StorageOnlyTypesAreRefusedByTheDevice) {
  EXPECT_EQ(error_text(Tensor::zeros({2}, DType::F4, kCpu)), "unsupported dtype F4 for op zeros");
  EXPECT_EQ(error_text(Tensor::ones({2}, DType::F4, kCpu)),
            "unsupported dtype F4 for op alloc_uninit");
  EXPECT_EQ(error_text(Tensor::empty_impl({2}, DType::F8E8M0, kCpu, false)),
            "unsupported dtype F8E8M0 for op alloc_uninit");
}

TEST(TensorCreate, FullTakesTheValuesType) {
  const Tensor i = ok(Tensor::full(int64_t{-5}, {2}, kCpu));
  EXPECT_EQ(i.dtype(), DType::I64);
  EXPECT_EQ(ok(i.to_vec1<int64_t>()), (std::vector<int64_t>{-5, -5}));
  const Tensor f = ok(Tensor::full(0.25f, {2, 3}, kCpu));
  EXPECT_EQ(f.dtype(), DType::F32);
  EXPECT_EQ(ok(f.to_vec2<float>()),
            (std::vector<std::vector<float>>{{0.25f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.25f}}));
  const Tensor u = ok(Tensor::full(Scalar(uint32_t{9}), Shape(), kCpu));
  EXPECT_EQ(ok(u.to_scalar<uint32_t>()), 9u);
  EXPECT_TRUE(ok(ok(Tensor::full(1.0, Shape({0}), kCpu)).to_vec1<double>()).empty());
}

TEST(TensorCreate, EmptyHasTheShapeAndType) {
  const Tensor e = ok(Tensor::empty_impl({2, 3, 4}, DType::BF16, kCpu, true));
  EXPECT_EQ(e.shape(), Shape({2, 3, 4}));
  EXPECT_EQ(e.dtype(), DType::BF16);
  EXPECT_TRUE(e.is_variable());
  EXPECT_EQ(e.storage()->get_if<CpuStorage>()->len(), 24u);
}

// ---- Host data ----

TEST(TensorCreate, NewFromHostData) {
  const Tensor one = ok(Tensor::new_(3.5f, kCpu));
  EXPECT_EQ(one.rank(), 0u);
  EXPECT_EQ(one.elem_count(), 1u);
  EXPECT_EQ(ok(one.to_scalar<float>()), 3.5f);

  EXPECT_EQ(ok(Tensor::new_(int32_t{-2}, kCpu)).dtype(), DType::I32);

  const std::array<uint32_t, 3> arr{7, 8, 9};
  const Tensor a = ok(Tensor::new_(arr, kCpu));
  EXPECT_EQ(a.shape(), Shape({3}));
  EXPECT_EQ(ok(a.to_vec1<uint32_t>()), (std::vector<uint32_t>{7, 8, 9}));

  const uint8_t raw[] = {1, 2, 3, 4};
  const Tensor s = ok(Tensor::new_(std::span<const uint8_t>(raw + 1, 3), kCpu));
  EXPECT_EQ(ok(s.to_vec1<uint8_t>()), (std::vector<uint8_t>{2, 3, 4}));

  const Tensor v = ok(Tensor::new_(std::vector<int64_t>{4, 5}, kCpu));
  EXPECT_EQ(v.dtype(), DType::I64);
  EXPECT_EQ(v.shape(), Shape({2}));

  const Tensor rows = ok(Tensor::new_(std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}}, kCpu));
  EXPECT_EQ(ok(rows.to_vec2<float>()), (std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}}));
}

TEST(TensorCreate, NewFromRowsChecksTheirLengths) {
  using Rows = std::vector<std::vector<float>>;
  EXPECT_EQ(error_text(Tensor::new_(Rows{{1, 2}, {3}}, kCpu)),
            "two elements have different len 2 1");
  EXPECT_EQ(error_text(Tensor::new_(Rows{}, kCpu)), "empty array");
  EXPECT_EQ(ok(Tensor::new_(Rows{{}, {}}, kCpu)).shape(), Shape({2, 0}));
}

TEST(TensorCreate, FromVecAdoptsTheBuffer) {
  Vec<float> data{1, 2, 3, 4, 5, 6};
  const float* address = data.data();
  const Tensor t = ok(Tensor::from_vec(std::move(data), {2, 3}, kCpu));
  EXPECT_EQ(cpu_values<float>(t).data(), address);
  EXPECT_EQ(ok(t.to_vec2<float>()), (std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}}));

  const Result<Tensor> bad = Tensor::from_vec(Vec<float>(5), {2, 3}, kCpu);
  ASSERT_FALSE(bad);
  const auto* p = bad.error().get_if<Error::BufferShapeMismatch>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->buffer_size, 5u);
  EXPECT_EQ(bad.error().message(),
            "Shape mismatch, got buffer of size 5 which is compatible with shape [2, 3]");

  const Tensor v = ok(Tensor::from_vec_impl(Vec<bf16>(4), {2, 2}, kCpu, true));
  EXPECT_TRUE(v.is_variable());
  EXPECT_EQ(v.dtype(), DType::BF16);
}

TEST(TensorCreate, FromSliceCopiesOnce) {
  const std::vector<int16_t> src{1, -2, 3, -4};
  const Tensor t = ok(Tensor::from_slice(std::span<const int16_t>(src), {2, 2}, kCpu));
  EXPECT_EQ(t.dtype(), DType::I16);
  EXPECT_NE(static_cast<const void*>(cpu_values<int16_t>(t).data()),
            static_cast<const void*>(src.data()));
  EXPECT_EQ(cpu_values<int16_t>(t).size(), 4u);
  EXPECT_EQ(ok(t.to_vec2<int16_t>()), (std::vector<std::vector<int16_t>>{{1, -2}, {3, -4}}));
  EXPECT_EQ(error_text(Tensor::from_slice(std::span<const int16_t>(src), {3}, kCpu)),
            "Shape mismatch, got buffer of size 4 which is compatible with shape [3]");
}

// ---- GPU placeholders ----

TEST(TensorCreate, EveryConstructorFailsOnAPlaceholderDevice) {
  for (const Device d : {Device::cuda(), Device::metal()}) {
    const char* text = d.is_cuda() ? kNoCuda : kNoMetal;
    const float vals[] = {1, 2};
    const uint8_t bytes[8] = {};
    const std::size_t dims[] = {2};
    const std::vector<std::pair<const char*, std::function<Result<Tensor>()>>> ctors = {
        {"zeros", [d] { return Tensor::zeros({2}, DType::F32, d); }},
        {"ones", [d] { return Tensor::ones({2}, DType::F32, d); }},
        {"full", [d] { return Tensor::full(1.0f, {2}, d); }},
        {"empty", [d] { return Tensor::empty_impl({2}, DType::F32, d, false); }},
        {"new", [d] { return Tensor::new_(1.0f, d); }},
        {"from_vec", [d] { return Tensor::from_vec(Vec<float>{1, 2}, {2}, d); }},
        {"from_slice", [&] { return Tensor::from_slice(std::span<const float>(vals), {2}, d); }},
        {"arange", [d] { return Tensor::arange(0, 5, d); }},
        {"rand", [d] { return Tensor::rand(0.0f, 1.0f, {2}, d); }},
        {"randn", [d] { return Tensor::randn(0.0f, 1.0f, {2}, d); }},
        {"from_raw_buffer",
         [&] { return Tensor::from_raw_buffer(bytes, DType::F32, dims, d); }},
    };
    for (const auto& [name, ctor] : ctors) {
      EXPECT_EQ(error_text(ctor()), text) << name << " on " << to_string(d);
    }
  }
}

// ---- Sequences ----

TEST(TensorCreate, ArangeStepIntegers) {
  EXPECT_EQ(ok(ok(Tensor::arange_step<int64_t>(0, 10, 3, kCpu)).to_vec1<int64_t>()),
            (std::vector<int64_t>{0, 3, 6, 9}));
  EXPECT_EQ(ok(ok(Tensor::arange_step<int32_t>(3, 0, -1, kCpu)).to_vec1<int32_t>()),
            (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(ok(ok(Tensor::arange<uint32_t>(2, 5, kCpu)).to_vec1<uint32_t>()),
            (std::vector<uint32_t>{2, 3, 4}));
  const Tensor empty = ok(Tensor::arange_step<int64_t>(5, 0, 1, kCpu));
  EXPECT_EQ(empty.shape(), Shape({0}));
  EXPECT_EQ(error_text(Tensor::arange_step<int64_t>(0, 5, 0, kCpu)), "step cannot be zero");
  EXPECT_EQ(error_text(Tensor::arange_step<uint32_t>(0, 5, 0, kCpu)), "step cannot be zero");
}

// A sum that would leave the element type's range ends the sequence.
TEST(TensorCreate, ArangeStepEndsAtTheTypesLimits) {
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(ok(ok(Tensor::arange_step<int32_t>(kMax32 - 2, kMax32, 5, kCpu)).to_vec1<int32_t>()),
            (std::vector<int32_t>{kMax32 - 2}));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ok(ok(Tensor::arange_step<int64_t>(kMin, kMax, kMax, kCpu)).to_vec1<int64_t>()),
            (std::vector<int64_t>{kMin, -1, kMax - 1}));
  EXPECT_EQ(ok(ok(Tensor::arange_step<int64_t>(kMax, kMin, kMin, kCpu)).to_vec1<int64_t>()),
            (std::vector<int64_t>{kMax, -1}));
  EXPECT_EQ(ok(ok(Tensor::arange_step<uint8_t>(250, 255, 4, kCpu)).to_vec1<uint8_t>()),
            (std::vector<uint8_t>{250, 254}));
}

TEST(TensorCreate, ArangeStepFloatsFollowTheRoundedSums) {
  EXPECT_EQ(ok(ok(Tensor::arange_step(0.0f, 0.3f, 0.1f, kCpu)).to_vec1<float>()),
            (std::vector<float>{0.0f, 0.1f, 0.2f}));
  const std::vector<float> tenth =
      ok(ok(Tensor::arange_step(0.0f, 1.0f, 0.1f, kCpu)).to_vec1<float>());
  ASSERT_EQ(tenth.size(), 10u);
  EXPECT_EQ(tenth[7], 0.70000005f);
  EXPECT_EQ(ok(ok(Tensor::arange_step(1.0, -1.0, -0.5, kCpu)).to_vec1<double>()),
            (std::vector<double>{1.0, 0.5, 0.0, -0.5}));
  EXPECT_EQ(error_text(Tensor::arange_step(0.0f, 1.0f, -0.0f, kCpu)), "step cannot be zero");
}

// A float step that no longer changes the running value would never end.
TEST(TensorCreate, ArangeStepRefusesAStepThatStopsAdvancing) {
  const Result<Tensor> r = Tensor::arange_step(16777216.0f, 16777220.0f, 1.0f, kCpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "arange_step: step 1 does not change the value 16777216");
  EXPECT_FALSE(Tensor::arange_step(-std::numeric_limits<double>::infinity(), 0.0, 1.0, kCpu));
  // A NaN bound gives no value at all rather than a loop.
  EXPECT_EQ(ok(Tensor::arange_step(std::nanf(""), 1.0f, 1.0f, kCpu)).elem_count(), 0u);
}

// ---- Random ----

TEST(TensorCreate, RandomFills) {
  const Tensor u = ok(Tensor::rand(0.0f, 1.0f, {3, 100}, kCpu));
  EXPECT_EQ(u.dtype(), DType::F32);
  EXPECT_EQ(u.shape(), Shape({3, 100}));
  for (float v : cpu_values<float>(u)) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
  const Tensor n =
      ok(Tensor::randn_impl(bf16::from_f32(0.0f), bf16::from_f32(1.0f), Shape(16), kCpu, true));
  EXPECT_EQ(n.dtype(), DType::BF16);
  EXPECT_TRUE(n.is_variable());
  EXPECT_EQ(ok(Tensor::randn_f64_impl(0.0, 2.0, {4}, DType::F64, kCpu, false)).dtype(), DType::F64);
  EXPECT_EQ(error_text(Tensor::rand_f64_impl(0.0, 1.0, {2}, DType::U32, kCpu, false)),
            "unsupported dtype U32 for op rand_uniform");
  EXPECT_EQ(error_text(Tensor::rand(0.5f, 0.5f, {2}, kCpu)),
            "low > high (or equal if exclusive) in uniform distribution");
}

// ---- Likeness ----

TEST(TensorCreate, LikeTakesSizesTypeAndDeviceOnly) {
  const Tensor src = ok(Tensor::from_vec(Vec<double>{1, 2, 3, 4, 5, 6}, {2, 3}, kCpu));
  const Tensor tr = src.view_with_layout(ok(src.layout().transpose(0, 1)), BackpropOp());
  const Tensor z = ok(tr.zeros_like());
  EXPECT_EQ(z.shape(), Shape({3, 2}));
  EXPECT_EQ(z.dtype(), DType::F64);
  EXPECT_TRUE(z.is_contiguous());
  EXPECT_EQ(z.stride(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(ok(z.to_vec2<double>()), (std::vector<std::vector<double>>(3, {0, 0})));
  EXPECT_EQ(ok(ok(tr.ones_like()).to_vec2<double>()),
            (std::vector<std::vector<double>>(3, {1, 1})));
  const Tensor r = ok(tr.rand_like(-1.0, 1.0));
  EXPECT_EQ(r.shape(), Shape({3, 2}));
  EXPECT_EQ(r.dtype(), DType::F64);
  EXPECT_NE(&r.storage().get(), &src.storage().get());
}

// ---- Raw bytes ----

std::vector<uint8_t> f32_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

TEST(TensorCreate, FromRawBufferReadsLittleEndianValues) {
  const std::vector<uint8_t> bytes = f32_bytes({1.5f, -2.0f});
  const std::size_t two[] = {2};
  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(bytes, DType::F32, two, kCpu)).to_vec1<float>()),
            (std::vector<float>{1.5f, -2.0f}));

  // The same bytes at an odd address, and with a trailing partial element.
  std::vector<uint8_t> shifted(1 + bytes.size() + 1, 0xEE);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  const std::span<const uint8_t> odd(shifted.data() + 1, 8);
  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(odd, DType::F32, two, kCpu)).to_vec1<float>()),
            (std::vector<float>{1.5f, -2.0f}));
  const std::span<const uint8_t> nine(shifted.data() + 1, 9);
  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(nine, DType::F32, two, kCpu)).to_vec1<float>()),
            (std::vector<float>{1.5f, -2.0f}));

  const std::size_t three[] = {3};
  EXPECT_EQ(error_text(Tensor::from_raw_buffer(bytes, DType::F32, three, kCpu)),
            "Shape mismatch, got buffer of size 2 which is compatible with shape [3]");
}

TEST(TensorCreate, FromRawBufferPerElementType) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x00, 0x80};
  const std::size_t eight[] = {8};
  const std::size_t four[] = {4};
  const std::size_t two_by_two[] = {2, 2};
  const std::size_t one[] = {1};

  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(bytes, DType::U8, eight, kCpu)).to_vec1<uint8_t>()),
            std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(bytes, DType::I16, two_by_two, kCpu)).to_vec2<int16_t>()),
            (std::vector<std::vector<int16_t>>{{0x0201, 0x0403}, {-1, -32768}}));
  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(bytes, DType::U32,
                                          std::span<const std::size_t>(two_by_two, 1), kCpu))
                   .to_vec1<uint32_t>()),
            (std::vector<uint32_t>{0x04030201u, 0x8000FFFFu}));
  EXPECT_EQ(ok(ok(Tensor::from_raw_buffer(bytes, DType::I64, one, kCpu)).to_vec1<int64_t>()),
            (std::vector<int64_t>{static_cast<int64_t>(0x8000FFFF04030201ull)}));
  const Tensor bf = ok(Tensor::from_raw_buffer(bytes, DType::BF16, four, kCpu));
  EXPECT_EQ(bf.dtype(), DType::BF16);
  EXPECT_EQ(cpu_values<bf16>(bf)[3].bits, 0x8000);
  const Tensor f8 = ok(Tensor::from_raw_buffer(bytes, DType::F8E4M3, eight, kCpu));
  EXPECT_EQ(f8.dtype(), DType::F8E4M3);
  EXPECT_EQ(cpu_values<f8e4m3>(f8)[4].bits, 0xFF);
  EXPECT_EQ(cpu_values<f8e4m3>(f8).size(), 8u);
}

TEST(TensorCreate, FromRawBufferKeepsStorageOnlyBytes) {
  const uint8_t bytes[] = {0x7F, 0x00, 0x81};
  const std::size_t dims[] = {3};
  const Tensor t = ok(Tensor::from_raw_buffer(bytes, DType::F8E8M0, dims, kCpu));
  EXPECT_EQ(t.dtype(), DType::F8E8M0);
  EXPECT_EQ(t.shape(), Shape({3}));
  const std::span<const uint8_t> stored = t.storage()->get_if<CpuStorage>()->bytes();
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()),
            std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));

  EXPECT_EQ(error_text(Tensor::from_raw_buffer(bytes, DType::F4, dims, Device::cuda())),
            "CUDA support not compiled");
  EXPECT_EQ(error_text(Tensor::from_raw_buffer(bytes, DType::F6E2M3, dims, Device::metal())),
            "Metal support not compiled");
}

TEST(TensorCreate, ConvertSliceIgnoresATrailingPartialElement) {
  std::vector<uint8_t> bytes(8 * 3 + 5, 0);
  const int64_t vals[] = {-1, 2, 1LL << 40};
  std::memcpy(bytes.data(), vals, sizeof(vals));
  const std::size_t dims[] = {3};
  EXPECT_EQ(ok(ok(convert_slice<int64_t>(bytes, dims, kCpu)).to_vec1<int64_t>()),
            (std::vector<int64_t>{-1, 2, 1LL << 40}));
  const std::size_t none[] = {0};
  EXPECT_EQ(ok(convert_slice<double>(std::span<const uint8_t>(), none, kCpu)).elem_count(), 0u);
}

}  // namespace
}  // namespace tessra_core
