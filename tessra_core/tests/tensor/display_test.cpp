#include "tessra_core/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessra_core/tensor.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

const Device kCpu = Device::cpu();

template <class T>
Tensor scalar(T v) {
  return ok(Tensor::new_(v, kCpu));
}

template <class T>
Tensor vec(std::vector<T> v) {
  return ok(Tensor::new_(v, kCpu));
}

Tensor iota_f32(std::size_t n) {
  Vec<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return ok(Tensor::from_vec(std::move(v), Shape(n), kCpu));
}

Tensor packed(DType dtype, std::vector<std::size_t> dims, std::size_t nbytes) {
  const std::vector<uint8_t> bytes(nbytes, 0x5A);
  return ok(Tensor::from_raw_buffer(bytes, dtype, dims, kCpu));
}

struct DisplayCase {
  const char* what;
  std::function<Tensor()> make;
  std::string expected;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.what; }

class TensorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(TensorDisplay, PrintsItsDebugText) {
  const DisplayCase& c = GetParam();
  EXPECT_EQ(to_string(c.make()), c.expected) << c.what;
}

const std::string kOneE300 = "1" + std::string(300, '0');

INSTANTIATE_TEST_SUITE_P(
    Cases, TensorDisplay,
    ::testing::Values(
        // Rank 0, every element type.
        DisplayCase{"f32 2.5", [] { return scalar(2.5f); }, "Tensor[2.5; f32]"},
        DisplayCase{"u8 max", [] { return scalar(uint8_t{255}); }, "Tensor[255; u8]"},
        DisplayCase{"u32 max", [] { return scalar(uint32_t{4294967295u}); },
                    "Tensor[4294967295; u32]"},
        DisplayCase{"i16 min", [] { return scalar(int16_t{-32768}); }, "Tensor[-32768; i16]"},
        DisplayCase{"i32 negative", [] { return scalar(int32_t{-7}); }, "Tensor[-7; i32]"},
        DisplayCase{"i64 min", [] { return scalar(std::numeric_limits<int64_t>::min()); },
                    "Tensor[-9223372036854775808; i64]"},
        DisplayCase{"bf16 one", [] { return scalar(bf16::from_f32(1.0f)); }, "Tensor[1; bf16]"},
        // The nearest bf16 to 0.1 is 0.10009765625; its shortest f32 text.
        DisplayCase{"bf16 0.1", [] { return scalar(bf16::from_f32(0.1f)); },
                    "Tensor[0.100097656; bf16]"},
        DisplayCase{"f16 0.1", [] { return scalar(f16::from_f32(0.1f)); },
                    "Tensor[0.099975586; f16]"},
        DisplayCase{"f16 -2.5", [] { return scalar(f16::from_f32(-2.5f)); }, "Tensor[-2.5; f16]"},
        DisplayCase{"f8e4m3 0x1D", [] { return scalar(f8e4m3::from_bits(0x1D)); },
                    "Tensor[0.1015625; f8e4m3]"},
        DisplayCase{"f8e4m3 max", [] { return scalar(f8e4m3::from_bits(0x7E)); },
                    "Tensor[448; f8e4m3]"},
        DisplayCase{"f64 0.1", [] { return scalar(0.1); }, "Tensor[0.1; f64]"},
        DisplayCase{"f64 third", [] { return scalar(1.0 / 3.0); },
                    "Tensor[0.3333333333333333; f64]"},
        DisplayCase{"f64 1e300", [] { return scalar(1e300); }, "Tensor[" + kOneE300 + "; f64]"},
        DisplayCase{"f64 1.5e-10", [] { return scalar(1.5e-10); }, "Tensor[0.00000000015; f64]"},
        // Float forms: shortest round-trip digits, never an exponent, no ".0".
        DisplayCase{"f32 one", [] { return scalar(1.0f); }, "Tensor[1; f32]"},
        DisplayCase{"f32 half", [] { return scalar(0.5f); }, "Tensor[0.5; f32]"},
        DisplayCase{"f32 1e-7", [] { return scalar(1e-7f); }, "Tensor[0.0000001; f32]"},
        DisplayCase{"f32 1e20", [] { return scalar(1e20f); }, "Tensor[100000000000000000000; f32]"},
        DisplayCase{"f64 1e20", [] { return scalar(1e20); }, "Tensor[100000000000000000000; f64]"},
        DisplayCase{"f32 123456789", [] { return scalar(123456789.0f); }, "Tensor[123456790; f32]"},
        DisplayCase{"f32 third", [] { return scalar(1.0f / 3.0f); }, "Tensor[0.33333334; f32]"},
        DisplayCase{"f32 12.25", [] { return scalar(12.25f); }, "Tensor[12.25; f32]"},
        DisplayCase{"f32 -0", [] { return scalar(-0.0f); }, "Tensor[-0; f32]"},
        DisplayCase{"f32 +inf", [] { return scalar(std::numeric_limits<float>::infinity()); },
                    "Tensor[inf; f32]"},
        DisplayCase{"f64 -inf", [] { return scalar(-std::numeric_limits<double>::infinity()); },
                    "Tensor[-inf; f64]"},
        DisplayCase{"f32 NaN", [] { return scalar(std::numeric_limits<float>::quiet_NaN()); },
                    "Tensor[NaN; f32]"},
        DisplayCase{"f32 -NaN", [] { return scalar(-std::numeric_limits<float>::quiet_NaN()); },
                    "Tensor[NaN; f32]"},
        DisplayCase{"bf16 NaN", [] { return scalar(bf16::from_bits(0x7FC0)); },
                    "Tensor[NaN; bf16]"},
        // Small vectors show their values, in order.
        DisplayCase{"u32 vector",
                    [] {
                      return vec<uint32_t>({1, 2, 3});
                    },
                    "Tensor[1, 2, 3; u32]"},
        DisplayCase{"u8 vector",
                    [] {
                      return vec<uint8_t>({0, 128, 255});
                    },
                    "Tensor[0, 128, 255; u8]"},
        DisplayCase{"i16 vector",
                    [] {
                      return vec<int16_t>({-1, 2});
                    },
                    "Tensor[-1, 2; i16]"},
        DisplayCase{"i32 vector",
                    [] {
                      return vec<int32_t>({-100, 0, 100});
                    },
                    "Tensor[-100, 0, 100; i32]"},
        DisplayCase{"i64 vector",
                    [] {
                      return vec<int64_t>({-5, 6});
                    },
                    "Tensor[-5, 6; i64]"},
        DisplayCase{"bf16 vector",
                    [] {
                      return vec<bf16>({bf16::from_f32(0.5f), bf16::from_f32(-3.0f)});
                    },
                    "Tensor[0.5, -3; bf16]"},
        DisplayCase{"f16 vector",
                    [] {
                      return vec<f16>({f16::from_f32(0.25f), f16::from_f32(65504.0f)});
                    },
                    "Tensor[0.25, 65504; f16]"},
        DisplayCase{"f64 vector",
                    [] {
                      return vec<double>({1.5, -0.0});
                    },
                    "Tensor[1.5, -0; f64]"},
        DisplayCase{"f8e4m3 vector",
                    [] {
                      return vec<f8e4m3>({f8e4m3::from_f32(1.0f), f8e4m3::from_f32(-2.0f)});
                    },
                    "Tensor[1, -2; f8e4m3]"},
        DisplayCase{"empty f32 vector", [] { return iota_f32(0); }, "Tensor[; f32]"},
        DisplayCase{"nine elements", [] { return iota_f32(9); },
                    "Tensor[0, 1, 2, 3, 4, 5, 6, 7, 8; f32]"},
        // Larger or higher-rank tensors show only their sizes.
        DisplayCase{"ten elements", [] { return iota_f32(10); }, "Tensor[dims 10; f32]"},
        DisplayCase{"a million elements", [] { return iota_f32(1'000'000); },
                    "Tensor[dims 1000000; f32]"},
        DisplayCase{"f16 matrix",
                    [] {
                      return ok(Tensor::zeros({2, 3}, DType::F16, kCpu));
                    },
                    "Tensor[dims 2, 3; f16]"},
        DisplayCase{"1x1 matrix",
                    [] {
                      return ok(Tensor::ones({1, 1}, DType::F32, kCpu));
                    },
                    "Tensor[dims 1, 1; f32]"},
        DisplayCase{"empty rank 3",
                    [] {
                      return ok(Tensor::zeros({0, 2, 3}, DType::I64, kCpu));
                    },
                    "Tensor[dims 0, 2, 3; i64]"},
        DisplayCase{"u8 rank 4",
                    [] {
                      return ok(Tensor::zeros({1, 2, 3, 4}, DType::U8, kCpu));
                    },
                    "Tensor[dims 1, 2, 3, 4; u8]"},
        // Views print their logical values.
        DisplayCase{
            "every second element",
            [] { return iota_f32(10).view_with_layout(Layout(Shape(5), {2}, 0), BackpropOp()); },
            "Tensor[0, 2, 4, 6, 8; f32]"},
        DisplayCase{
            "every second element from 1",
            [] { return iota_f32(10).view_with_layout(Layout(Shape(5), {2}, 1), BackpropOp()); },
            "Tensor[1, 3, 5, 7, 9; f32]"},
        DisplayCase{"scalar view inside a vector", [] { return ok(iota_f32(4).get(2)); },
                    "Tensor[2; f32]"},
        // A read that fails leaves the values out.
        DisplayCase{
            "unreadable view",
            [] { return iota_f32(4).view_with_layout(Layout(Shape(3), {1}, 5), BackpropOp()); },
            "Tensor[; f32]"},
        // Storage-only types show the shape's debug text.
        DisplayCase{"f4 matrix",
                    [] {
                      return packed(DType::F4, {4, 8}, 16);
                    },
                    "Tensor[[4, 8]; dtype=f4, unsupported dummy type]"},
        DisplayCase{"f6e2m3 vector", [] { return packed(DType::F6E2M3, {4}, 3); },
                    "Tensor[[4]; dtype=f6e2m3, unsupported dummy type]"},
        DisplayCase{"f6e3m2 rank 0", [] { return packed(DType::F6E3M2, {}, 1); },
                    "Tensor[[]; dtype=f6e3m2, unsupported dummy type]"},
        DisplayCase{"f8e8m0 rank 3",
                    [] {
                      return packed(DType::F8E8M0, {2, 3, 1}, 6);
                    },
                    "Tensor[[2, 3, 1]; dtype=f8e8m0, unsupported dummy type]"}));

TEST(TensorDisplayUse, ErrorMessagesShowTheDebugText) {
  // Error::msg renders a value through its to_string, found by argument lookup.
  const Error e = Error::msg(vec<uint32_t>({7, 8}));
  EXPECT_EQ(e.message(), "Tensor[7, 8; u32]");
}

}  // namespace
}  // namespace tessra_core
