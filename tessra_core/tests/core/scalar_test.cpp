#include "tessra_core/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/error.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

static_assert(WithDTypeType<uint8_t> && WithDTypeType<f8e4m3> && WithDTypeType<double>);
static_assert(!WithDTypeType<int8_t> && !WithDTypeType<uint64_t> && !WithDTypeType<char>);
static_assert(std::is_same_v<dtype_t<DType::I16>, int16_t> && std::is_same_v<dtype_t<DType::BF16>, bf16>);
static_assert(WithDType<uint8_t>::from_f64(300.7) == 255);

template <class T>
struct IntCase {
  double in;
  T out;
};

template <class T>
void check_int_cases(std::initializer_list<IntCase<T>> cases) {
  for (const auto& c : cases) EXPECT_EQ(WithDType<T>::from_f64(c.in), c.out) << c.in;
}

TEST(WithDType, IntegersTruncateSaturateAndMapNaNToZero) {
  check_int_cases<uint8_t>({{300.7, 255}, {-5.0, 0}, {kNaN, 0}, {255.9, 255}, {-0.9, 0}, {1.9, 1},
                            {kInf, 255}, {-kInf, 0}, {256.0, 255}});
  check_int_cases<uint32_t>({{4294967295.9, 4294967295u}, {4294967296.0, 4294967295u}, {-0.9, 0},
                             {-1.0, 0}, {kNaN, 0}, {kInf, 4294967295u}, {3e9, 3000000000u}});
  check_int_cases<int16_t>({{40000.0, 32767}, {-40000.0, -32768}, {-32768.9, -32768}, {-1.9, -1},
                            {32767.9, 32767}, {kNaN, 0}, {-kInf, -32768}});
  check_int_cases<int32_t>({{-1.9, -1}, {2147483647.5, 2147483647}, {2147483648.0, 2147483647},
                            {-3e9, -2147483647 - 1}, {-2147483648.9, -2147483647 - 1}, {kNaN, 0},
                            {kInf, 2147483647}});
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  check_int_cases<int64_t>({{0x1p63, kMax}, {0x1p64, kMax}, {kInf, kMax}, {-0x1p63, kMin}, {-0x1p70, kMin},
                            {-kInf, kMin}, {kNaN, 0}, {0x1.fffffffffffffp62, int64_t{0x7FFFFFFFFFFFFC00}},
                            {-12.99, -12}});
}

TEST(WithDType, FloatTypesFollowTheirOwnRules) {
  EXPECT_EQ(WithDType<double>::from_f64(0.1), 0.1);
  EXPECT_EQ(WithDType<float>::from_f64(0.1), 0.1f);
  EXPECT_EQ(WithDType<float>::from_f64(1.0 + 0x1p-24), 1.0f);         // tie to even
  EXPECT_EQ(WithDType<float>::from_f64(1.0 + 0x1p-24 + 0x1p-40), std::nextafter(1.0f, 2.0f));
  EXPECT_TRUE(std::isinf(WithDType<float>::from_f64(1e300)));

  EXPECT_EQ(WithDType<f16>::from_f64(65520.0).bits, 0x7C00);
  EXPECT_EQ(WithDType<f16>::from_f64(1.0).bits, 0x3C00);
  EXPECT_EQ(WithDType<f16>::from_f64(-2.0).bits, 0xC000);
  // The one input whose result depends on the route chosen for this processor.
  EXPECT_EQ(WithDType<f16>::from_f64(1.0 + 0x1p-11 + 0x1p-22).bits, cpu_features().f16c ? 0x3C01 : 0x3C00);

  EXPECT_EQ(WithDType<bf16>::from_f64(1.0).bits, 0x3F80);
  EXPECT_EQ(WithDType<bf16>::from_f64(1.0 + 0x1p-8 + 0x1p-22).bits, 0x3F80);
  EXPECT_EQ(WithDType<bf16>::from_f64(1.0 + 0x1p-8 + 0x1p-20).bits, 0x3F81);

  EXPECT_EQ(WithDType<f8e4m3>::from_f64(1000.0).bits, 0x7E);
  EXPECT_EQ(WithDType<f8e4m3>::from_f64(kInf).bits, 0x7E);
  EXPECT_EQ(WithDType<f8e4m3>::from_f64(-1000.0).bits, 0xFE);
  EXPECT_EQ(WithDType<f8e4m3>::from_f64(0.0009765625).bits, 0x00);
  EXPECT_EQ(WithDType<f8e4m3>::from_f64(-kNaN).bits, 0xFF);
}

// One instance per element type: the element-type constant, and make_scalar
// builds the Scalar variant of the same type.
template <class T>
void check_make_scalar(DType want, T v) {
  EXPECT_EQ(WithDType<T>::ELEMENT_TYPE, want);
  const Scalar s = WithDType<T>::make_scalar(v);
  EXPECT_EQ(s.dtype(), want);
  EXPECT_EQ(static_cast<std::size_t>(s.dtype()), s.value().index());
  ASSERT_NE(s.get_if<T>(), nullptr);
  EXPECT_EQ(std::memcmp(s.get_if<T>(), &v, sizeof(T)), 0);
}

TEST(Scalar, MakeScalarTagsEachElementType) {
  check_make_scalar(DType::U8, uint8_t{200});
  check_make_scalar(DType::U32, uint32_t{4000000000u});
  check_make_scalar(DType::I16, int16_t{-7});
  check_make_scalar(DType::I32, int32_t{-70000});
  check_make_scalar(DType::I64, int64_t{1} << 40);
  check_make_scalar(DType::BF16, bf16::from_bits(0x4049));
  check_make_scalar(DType::F16, f16::from_bits(0x4248));
  check_make_scalar(DType::F32, 2.5f);
  check_make_scalar(DType::F64, -0.125);
  check_make_scalar(DType::F8E4M3, f8e4m3::from_bits(0x7E));
  EXPECT_EQ(Scalar(1.0f).get_if<double>(), nullptr);
}

TEST(Scalar, OneOfEveryComputableType) {
  auto bits16 = [](const Scalar& s) -> uint16_t {
    if (auto* b = s.get_if<bf16>()) return b->bits;
    return s.get_if<f16>()->bits;
  };
  auto one = [](DType d) { return ok(Scalar::one(d)); };
  EXPECT_EQ(*one(DType::U8).get_if<uint8_t>(), 1);
  EXPECT_EQ(*one(DType::U32).get_if<uint32_t>(), 1u);
  EXPECT_EQ(*one(DType::I16).get_if<int16_t>(), 1);
  EXPECT_EQ(*one(DType::I32).get_if<int32_t>(), 1);
  EXPECT_EQ(*one(DType::I64).get_if<int64_t>(), 1);
  EXPECT_EQ(bits16(one(DType::BF16)), 0x3F80);
  EXPECT_EQ(bits16(one(DType::F16)), 0x3C00);
  EXPECT_EQ(std::bit_cast<uint32_t>(*one(DType::F32).get_if<float>()), 0x3F800000u);
  EXPECT_EQ(*one(DType::F64).get_if<double>(), 1.0);
  EXPECT_EQ(one(DType::F8E4M3).get_if<f8e4m3>()->bits, 0x38);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(one(static_cast<DType>(i)).dtype(), static_cast<DType>(i));
}

TEST(Scalar, OneOfAStorageOnlyTypeIsAnInternalError) {
  const std::pair<DType, const char*> cases[] = {
      {DType::F6E2M3, "Cannot create one scalar for dummy type F6E2M3"},
      {DType::F6E3M2, "Cannot create one scalar for dummy type F6E3M2"},
      {DType::F4, "Cannot create one scalar for dummy type F4"},
      {DType::F8E8M0, "Cannot create one scalar for dummy type F8E8M0"},
  };
  for (const auto& [dtype, message] : cases) {
    const Result<Scalar> r = Scalar::one(dtype);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(Scalar, DebugText) {
  struct Case {
    Scalar s;
    const char* text;
  };
  const Case cases[] = {
      {Scalar(uint8_t{1}), "U8(1)"},
      {Scalar(uint32_t{4294967295u}), "U32(4294967295)"},
      {Scalar(int16_t{-32768}), "I16(-32768)"},
      {Scalar(int32_t{-5}), "I32(-5)"},
      {Scalar(int64_t{-9223372036854775807 - 1}), "I64(-9223372036854775808)"},
      {Scalar(1.0f), "F32(1.0)"},
      {Scalar(0.1f), "F32(0.1)"},
      {Scalar(-2.5f), "F32(-2.5)"},
      {Scalar(16777216.0f), "F32(16777216.0)"},
      {Scalar(3.4028235e38f), "F32(3.4028235e38)"},
      {Scalar(1e-45f), "F32(1e-45)"},
      {Scalar(0.0001f), "F32(0.0001)"},
      {Scalar(0.1), "F64(0.1)"},
      {Scalar(1.0 / 3.0), "F64(0.3333333333333333)"},
      {Scalar(123456789.0), "F64(123456789.0)"},
      {Scalar(1234.5678), "F64(1234.5678)"},
      {Scalar(9999999999999998.0), "F64(9999999999999998.0)"},
      {Scalar(1e16), "F64(1e16)"},
      {Scalar(1.5e16), "F64(1.5e16)"},
      {Scalar(0.00001), "F64(1e-5)"},
      {Scalar(-2.5e-7), "F64(-2.5e-7)"},
      {Scalar(1e300), "F64(1e300)"},
      {Scalar(0.0), "F64(0.0)"},
      {Scalar(-0.0), "F64(-0.0)"},
      {Scalar(kNaN), "F64(NaN)"},
      {Scalar(kInf), "F64(inf)"},
      {Scalar(-kInf), "F64(-inf)"},
      {Scalar(bf16::from_bits(0x3F80)), "BF16(1.0)"},
      {Scalar(bf16::from_f32(0.1f)), "BF16(0.100097656)"},
      {Scalar(bf16::from_bits(0xFF80)), "BF16(-inf)"},
      {Scalar(f16::from_bits(0x3800)), "F16(0.5)"},
      {Scalar(f16::from_bits(0x7BFF)), "F16(65504.0)"},
      {Scalar(f16::from_bits(0x0001)), "F16(5.9604645e-8)"},
      {Scalar(f16::from_bits(0x7E00)), "F16(NaN)"},
      {Scalar(f8e4m3::from_bits(0x7E)), "F8E4M3(448.0)"},
      {Scalar(f8e4m3::from_bits(0x80)), "F8E4M3(-0.0)"},
      {Scalar(f8e4m3::from_bits(0xFF)), "F8E4M3(NaN)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.s), c.text);
}

}  // namespace
}  // namespace tessra_core
