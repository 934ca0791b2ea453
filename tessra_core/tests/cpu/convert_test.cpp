// CpuStorage::to_dtype: the element rules of every pair (bit for bit, edge
// values first), the walk over strided views, the refusals of storage-only
// types, and the F16C runs against the portable rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu/simd/convert_avx2.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSRA_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSRA_TEST_UNDER_ASAN 1
#endif
#endif

namespace tessra_core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// ---- Storage builders ----

template <class T>
CpuStorage of(std::initializer_list<T> v) {
  return CpuStorage::from_vec<T>(Vec<T>(v.begin(), v.end()));
}
template <class T>
CpuStorage of_vec(const std::vector<T>& v) {
  return CpuStorage::from_vec<T>(Vec<T>(v.begin(), v.end()));
}
CpuStorage u8s(std::initializer_list<uint8_t> v) { return of(v); }
CpuStorage u32s(std::initializer_list<uint32_t> v) { return of(v); }
CpuStorage i16s(std::initializer_list<int16_t> v) { return of(v); }
CpuStorage i32s(std::initializer_list<int32_t> v) { return of(v); }
CpuStorage i64s(std::initializer_list<int64_t> v) { return of(v); }
CpuStorage f32s(std::initializer_list<float> v) { return of(v); }
CpuStorage f64s(std::initializer_list<double> v) { return of(v); }
// The 16- and 8-bit floats by bit pattern ...
CpuStorage bf16b(std::initializer_list<uint16_t> bits) {
  Vec<bf16> v;
  for (uint16_t b : bits) v.push_back(bf16::from_bits(b));
  return CpuStorage::from_vec<bf16>(std::move(v));
}
CpuStorage f16b(std::initializer_list<uint16_t> bits) {
  Vec<f16> v;
  for (uint16_t b : bits) v.push_back(f16::from_bits(b));
  return CpuStorage::from_vec<f16>(std::move(v));
}
CpuStorage f8b(std::initializer_list<uint8_t> bits) {
  Vec<f8e4m3> v;
  for (uint8_t b : bits) v.push_back(f8e4m3::from_bits(b));
  return CpuStorage::from_vec<f8e4m3>(std::move(v));
}
// ... or by values that the type holds exactly (infinities and NaN included).
CpuStorage bf16v(std::initializer_list<double> vals) {
  Vec<bf16> v;
  for (double x : vals) v.push_back(bf16::from_f64(x));
  return CpuStorage::from_vec<bf16>(std::move(v));
}
CpuStorage f16v(std::initializer_list<double> vals) {
  Vec<f16> v;
  for (double x : vals) v.push_back(f16::from_f64_upper_word(x));
  return CpuStorage::from_vec<f16>(std::move(v));
}
float f32_bits(uint32_t b) { return std::bit_cast<float>(b); }
double f64_bits(uint64_t b) { return std::bit_cast<double>(b); }

// Every element as a hex bit pattern of its width, e.g. "F16[7c00 8000]".
std::string render(const CpuStorage& s) {
  const std::span<const uint8_t> bytes = s.bytes();
  const std::size_t w = byte_size(s.dtype());
  std::string out = std::string(to_string(s.dtype())) + "[";
  for (std::size_t i = 0; w != 0 && i + w <= bytes.size(); i += w) {
    if (i != 0) out += ' ';
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + i, w);  // little-endian
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llx", static_cast<int>(2 * w),
                  static_cast<unsigned long long>(v));
    out += buf;
  }
  return out + "]";
}

// Same element type and bits; on a difference, names the first element that
// differs (large storages are not rendered whole).
::testing::AssertionResult same_bits(const CpuStorage& got, const CpuStorage& want) {
  if (got.dtype() != want.dtype() || got.len() != want.len()) {
    return ::testing::AssertionFailure() << "got " << to_string(got.dtype()) << " of "
                                         << got.len() << ", want " << to_string(want.dtype())
                                         << " of " << want.len();
  }
  const std::span<const uint8_t> a = got.bytes();
  const std::span<const uint8_t> b = want.bytes();
  const std::size_t w = std::max<std::size_t>(1, byte_size(got.dtype()));
  for (std::size_t i = 0; i < a.size(); i += w) {
    if (std::memcmp(a.data() + i, b.data() + i, w) != 0) {
      uint64_t x = 0, y = 0;
      std::memcpy(&x, a.data() + i, w);
      std::memcpy(&y, b.data() + i, w);
      return ::testing::AssertionFailure() << "element " << i / w << ": got 0x" << std::hex << x
                                           << ", want 0x" << y;
    }
  }
  return ::testing::AssertionSuccess();
}

Layout line(std::size_t n) { return Layout::contiguous(Shape{n}); }

CpuStorage convert(const CpuStorage& s, DType to) {
  return ok(s.to_dtype(line(s.len()), to));
}

// ---- Element rules, one row per pair and edge ----

struct Row {
  const char* what;
  CpuStorage src;
  DType to;
  CpuStorage want;
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(render(convert(r.src, r.to)), render(r.want)) << r.what;
  }
}

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();

TEST(CpuConvertTest, FloatToIntegerTruncatesSaturatesAndMapsNaNToZero) {
  check_rows({
      {"bf16 -> u8", bf16v({-1.5, 2.75, 300, kInf, kNaN, -kNaN}), DType::U8,
       u8s({0, 2, 255, 255, 0, 0})},
      {"f16 -> u8", f16v({-1.5, 2.75, 300, kInf, kNaN}), DType::U8, u8s({0, 2, 255, 255, 0})},
      {"f16 -> i16", f16v({65504, -kInf, -1.5}), DType::I16, i16s({32767, -32768, -1})},
      {"bf16 -> i64 (largest finite bf16 saturates)", bf16b({0x7F7F, 0xFF7F, 0xFF80, 0x7FC0}),
       DType::I64, i64s({kI64Max, kI64Min, kI64Min, 0})},
      {"bf16 -> u32", bf16v({-3, 1e10, 7.5}), DType::U32, u32s({0, 4294967295u, 7})},
      {"f16 -> i32", f16v({-65504, 2.5}), DType::I32, i32s({-65504, 2})},
      {"f16 -> u32", f16v({-65504, 65504}), DType::U32, u32s({0, 65504})},
      {"f16 -> i64", f16v({-kInf, kNaN, -2.75}), DType::I64, i64s({kI64Min, 0, -2})},
      {"f8e4m3 -> u8", f8b({0x7E, 0xFE, 0x7F, 0x3C}), DType::U8, u8s({255, 0, 0, 1})},
      {"f8e4m3 -> u32", f8b({0xFE, 0x7E}), DType::U32, u32s({0, 448})},
      {"f8e4m3 -> i16", f8b({0xFE, 0x7F, 0xFF}), DType::I16, i16s({-448, 0, 0})},
      {"f8e4m3 -> i32", f8b({0xFE, 0x01}), DType::I32, i32s({-448, 0})},
      {"f8e4m3 -> i64", f8b({0xFE, 0xC4}), DType::I64, i64s({-448, -3})},
      {"f32 -> u8", f32s({255.9f, 300, -0.9f, -5, kInfF, kNaNF}), DType::U8,
       u8s({255, 255, 0, 0, 255, 0})},
      {"f32 -> i16", f32s({40000, -40000, -7.9f}), DType::I16, i16s({32767, -32768, -7})},
      {"f32 -> i32", f32s({2147483520.0f, 2147483648.0f, kInfF, -3e9f, kNaNF}), DType::I32,
       i32s({2147483520, kI32Max, kI32Max, kI32Min, 0})},
      {"f32 -> u32", f32s({-1, 4294967040.0f, 4294967296.0f}), DType::U32,
       u32s({0, 4294967040u, 4294967295u})},
      {"f32 -> i64", f32s({kInfF, -kInfF, kNaNF, -2.5f}), DType::I64,
       i64s({kI64Max, kI64Min, 0, -2})},
      {"f64 -> i64", f64s({kInf, -kInf, kNaN, 9.3e18, -9.3e18, 9223372036854774784.0}),
       DType::I64, i64s({kI64Max, kI64Min, 0, kI64Max, kI64Min, 9223372036854774784})},
      {"f64 -> u32", f64s({4294967295.9, -0.9, 4294967296.0}), DType::U32,
       u32s({4294967295u, 0, 4294967295u})},
      {"f64 -> i32", f64s({2147483647.5, -2147483648.9, -2147483649.0}), DType::I32,
       i32s({kI32Max, kI32Min, kI32Min})},
      {"f64 -> i16", f64s({32767.99, -32768.99, kNaN}), DType::I16, i16s({32767, -32768, 0})},
      {"f64 -> u8", f64s({-kInf, 255.99, 256}), DType::U8, u8s({0, 255, 255})},
  });
}

TEST(CpuConvertTest, IntegerToIntegerKeepsLowBitsOrExtends) {
  check_rows({
      {"u32 -> u8", u32s({256, 300}), DType::U8, u8s({0, 44})},
      {"u32 -> i16", u32s({40000, 65535, 65536}), DType::I16, i16s({-25536, -1, 0})},
      {"i32 -> i16", i32s({40000, 65535, -65536}), DType::I16, i16s({-25536, -1, 0})},
      {"u32 -> i32 (same bits)", u32s({2147483648u, 4294967295u}), DType::I32,
       i32s({kI32Min, -1})},
      {"i32 -> u32 (same bits)", i32s({-1, kI32Min}), DType::U32,
       u32s({4294967295u, 2147483648u})},
      {"u32 -> i64", u32s({4294967295u}), DType::I64, i64s({4294967295})},
      {"i16 -> u8", i16s({-1, 300, -32768}), DType::U8, u8s({255, 44, 0})},
      {"i16 -> u32 sign-extends", i16s({-1, -32768}), DType::U32,
       u32s({4294967295u, 4294934528u})},
      {"i16 -> i32 / i64", i16s({-32768}), DType::I64, i64s({-32768})},
      {"i16 -> i32", i16s({-2}), DType::I32, i32s({-2})},
      {"i64 -> i32", i64s({2147483648, -1}), DType::I32, i32s({kI32Min, -1})},
      {"i64 -> u32", i64s({4294967301, -1}), DType::U32, u32s({5, 4294967295u})},
      {"i64 -> i16", i64s({65539, -32769}), DType::I16, i16s({3, 32767})},
      {"i64 -> u8", i64s({-2, 511}), DType::U8, u8s({254, 255})},
      {"i32 -> u8", i32s({-1, 263}), DType::U8, u8s({255, 7})},
      {"i32 -> i64", i32s({kI32Min}), DType::I64, i64s({kI32Min})},
      {"u8 -> i16 zero-extends", u8s({255}), DType::I16, i16s({255})},
      {"u8 -> u32 / i32 / i64", u8s({200}), DType::I64, i64s({200})},
      {"u8 -> u32", u8s({200}), DType::U32, u32s({200})},
      {"u8 -> i32", u8s({255}), DType::I32, i32s({255})},
  });
}

TEST(CpuConvertTest, IntegerToFloatRoundsOnceOrThroughF32) {
  check_rows({
      {"u32 -> f32", u32s({16777217u, 16777219u, 4294967295u}), DType::F32,
       f32s({16777216.0f, 16777220.0f, 4294967296.0f})},
      {"i32 -> f32", i32s({16777217, -16777219}), DType::F32, f32s({16777216.0f, -16777220.0f})},
      {"i64 -> f32 rounds the 64-bit value once",
       i64s({(int64_t{1} << 60) + (int64_t{1} << 36) + 1}), DType::F32,
       f32s({std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37)})},
      {"i64 -> f64", i64s({(int64_t{1} << 53) + 1, -((int64_t{1} << 53) + 1), kI64Min}),
       DType::F64, f64s({9007199254740992.0, -9007199254740992.0, -9223372036854775808.0})},
      {"u32 / i32 -> f64 exact", u32s({4294967295u}), DType::F64, f64s({4294967295.0})},
      {"i32 -> f64", i32s({kI32Min}), DType::F64, f64s({-2147483648.0})},
      {"u8 / i16 -> f32 exact", i16s({-32768, 255}), DType::F32, f32s({-32768, 255})},
      {"u8 -> f32", u8s({255}), DType::F32, f32s({255})},
      {"u8 -> f64", u8s({255}), DType::F64, f64s({255})},
      {"i16 -> f64", i16s({-32768}), DType::F64, f64s({-32768})},
      {"u32 -> bf16 rounds twice", u32s({16777216u + 65536u + 1u}), DType::BF16, bf16b({0x4B80})},
      {"i32 -> bf16 rounds twice", i32s({16777216 + 65536 + 1, -(16777216 + 65536 + 1)}),
       DType::BF16, bf16b({0x4B80, 0xCB80})},
      {"i64 -> bf16 rounds twice", i64s({16777216 + 65536 + 1}), DType::BF16, bf16b({0x4B80})},
      {"i16 -> bf16", i16s({257, 32767}), DType::BF16, bf16v({256, 32768})},
      {"u8 -> bf16 exact", u8s({255, 0}), DType::BF16, bf16b({0x437F, 0x0000})},
      {"u32 -> f16", u32s({65519, 65520, 4294967295u}), DType::F16, f16b({0x7BFF, 0x7C00, 0x7C00})},
      {"i32 -> f16", i32s({65519, 65520, -65520}), DType::F16, f16b({0x7BFF, 0x7C00, 0xFC00})},
      {"i64 -> f16", i64s({65519, -65520, kI64Max}), DType::F16, f16b({0x7BFF, 0xFC00, 0x7C00})},
      {"i16 -> f16 never overflows", i16s({2049, 32767, -32768}), DType::F16,
       f16b({0x6800, 0x7800, 0xF800})},
      {"u8 -> f16 exact", u8s({255}), DType::F16, f16b({0x5BF8})},
      {"u8 -> f8e4m3", u8s({0, 17, 255}), DType::F8E4M3, f8b({0x00, 0x58, 0x78})},
      {"u32 -> f8e4m3 saturates", u32s({432, 440, 449, 500, 4294967295u}), DType::F8E4M3,
       f8b({0x7E, 0x7E, 0x7E, 0x7E, 0x7E})},
      {"i16 -> f8e4m3", i16s({17, 440, -32768}), DType::F8E4M3, f8b({0x58, 0x7E, 0xFE})},
      {"i32 -> f8e4m3", i32s({-17, 0, 19}), DType::F8E4M3, f8b({0xD8, 0x00, 0x5A})},
      {"i64 -> f8e4m3", i64s({kI64Min, 1}), DType::F8E4M3, f8b({0xFE, 0x38})},
  });
}

TEST(CpuConvertTest, BetweenFloatTypesFollowTheFormatRules) {
  const bool f16c = cpu_features().f16c;
  check_rows({
      {"bf16 -> f16", bf16v({65280, 65536, std::ldexp(1.0, -25), -std::ldexp(1.0, -25),
                             3 * std::ldexp(1.0, -26)}),
       DType::F16, f16b({0x7BF8, 0x7C00, 0x0000, 0x8000, 0x0001})},
      {"f16 -> bf16", f16v({257, 259, 65504, std::ldexp(1.0, -24)}), DType::BF16,
       bf16v({256, 260, 65536, std::ldexp(1.0, -24)})},
      {"f16 -> bf16 NaNs arrive quiet", f16b({0x7C01, 0xFE00}), DType::BF16,
       bf16b({0x7FC0, 0xFFC0})},
      {"bf16 -> f8e4m3",
       bf16v({17, 19, 248, 464, 500, -kInf, std::ldexp(1.0, -10), -std::ldexp(1.0, -10),
              3 * std::ldexp(1.0, -11), 1.5 * std::ldexp(1.0, -9), kNaN, -kNaN}),
       DType::F8E4M3, f8b({0x58, 0x5A, 0x78, 0x7E, 0x7E, 0xFE, 0x00, 0x80, 0x01, 0x02, 0x7F, 0xFF})},
      {"f16 -> f8e4m3",
       f16v({17, 19, 248, 464, 500, -kInf, std::ldexp(1.0, -10), -std::ldexp(1.0, -10),
             3 * std::ldexp(1.0, -11), 1.5 * std::ldexp(1.0, -9), kNaN, -kNaN}),
       DType::F8E4M3, f8b({0x58, 0x5A, 0x78, 0x7E, 0x7E, 0xFE, 0x00, 0x80, 0x01, 0x02, 0x7F, 0xFF})},
      {"f8e4m3 -> f32", f8b({0x7E, 0x08, 0x01, 0x80, 0x7F, 0xFF, 0xFE}), DType::F32,
       f32s({448, std::ldexp(1.0f, -6), std::ldexp(1.0f, -9), -0.0f, f32_bits(0x7FFFE000),
             f32_bits(0x7FFFE000), -448})},
      {"f8e4m3 -> f64", f8b({0xFE, 0x7F, 0xFF, 0x38}), DType::F64,
       f64s({-448, f64_bits(0x7FFFFC0000000000), f64_bits(0x7FFFFC0000000000), 1})},
      {"f8e4m3 -> bf16", f8b({0x7F, 0xFF, 0x01, 0xFE}), DType::BF16,
       bf16b({0x7FFF, 0x7FFF, 0x3B00, 0xC3E0})},
      {"f8e4m3 -> f16", f8b({0x7F, 0xFF, 0x01, 0xFE}), DType::F16,
       f16b({0x7FFF, 0x7FFF, 0x1800, 0xDF00})},
      {"f64 -> f8e4m3",
       f64s({std::ldexp(1.0, -10), std::nextafter(std::ldexp(1.0, -10), 1.0),
             -std::ldexp(1.0, -11), 464, kInf, -kInf, kNaN, -kNaN}),
       DType::F8E4M3, f8b({0x00, 0x01, 0x80, 0x7E, 0x7E, 0xFE, 0x7F, 0xFF})},
      {"f32 -> f8e4m3 in one rounding", f32s({17, 464, 1e30f, kNaNF, 232, 248}), DType::F8E4M3,
       f8b({0x58, 0x7E, 0x7E, 0x7F, 0x76, 0x78})},
      {"f64 -> bf16 rounds on the upper word",
       f64s({1 + std::ldexp(1.0, -8) + std::ldexp(1.0, -22),
             1 + std::ldexp(1.0, -8) + std::ldexp(1.0, -20), f64_bits(0x7FF0000000000001), -kInf,
             1e300}),
       DType::BF16, bf16b({0x3F80, 0x3F81, 0x7FC0, 0xFF80, 0x7F80})},
      {"f64 -> f16 by the processor's route",
       f64s({65519, 65520, 1 + std::ldexp(1.0, -11) + std::ldexp(1.0, -22), -65520,
             f64_bits(0x7FF0000000000001)}),
       DType::F16, f16b({0x7BFF, 0x7C00, static_cast<uint16_t>(f16c ? 0x3C01 : 0x3C00), 0xFC00,
                         0x7E00})},
      {"f32 -> bf16",
       f32s({f32_bits(0x7F7F8000), f32_bits(0x7F7F7FFF), f32_bits(0x7F800001),
             f32_bits(0xFFC00000), f32_bits(0x3F808000), f32_bits(0x3F818000)}),
       DType::BF16, bf16b({0x7F80, 0x7F7F, 0x7FC0, 0xFFC0, 0x3F80, 0x3F82})},
      {"f32 -> f16",
       f32s({std::ldexp(1.0f, -25), std::nextafter(std::ldexp(1.0f, -25), 1.0f),
             -std::ldexp(1.0f, -26), f32_bits(0x7F800001), 65520, 65519.996f,
             1 + std::ldexp(1.0f, -11), 1 + 3 * std::ldexp(1.0f, -11)}),
       DType::F16, f16b({0x0000, 0x0001, 0x8000, 0x7E00, 0x7C00, 0x7BFF, 0x3C00, 0x3C02})},
      {"f64 -> f32",
       f64s({1 + std::ldexp(1.0, -24), 1 + std::ldexp(1.0, -24) + std::ldexp(1.0, -50), 1e39,
             -1e39, std::ldexp(1.0, -140), std::ldexp(1.0, -150), 3 * std::ldexp(1.0, -151),
             -1e-50, f64_bits(0x7FF0000000000001), f64_bits(0x7FF4000000000000),
             f64_bits(0xFFF8000000000000)}),
       DType::F32,
       f32s({1, 1 + std::ldexp(1.0f, -23), kInfF, -kInfF, f32_bits(0x200), 0, f32_bits(1), -0.0f,
             f32_bits(0x7FC00000), f32_bits(0x7FE00000), f32_bits(0xFFC00000)})},
      {"f32 -> f64", f32s({f32_bits(0x7F800001), f32_bits(1), -0.0f, 3.4028235e38f}), DType::F64,
       f64s({f64_bits(0x7FF8000020000000), std::ldexp(1.0, -149), -0.0, 3.4028234663852886e38})},
      {"bf16 -> f32", bf16b({0x7F81, 0xFF81, 0x3F80, 0x0001}), DType::F32,
       f32s({f32_bits(0x7FC10000), f32_bits(0xFFC10000), 1, f32_bits(0x00010000)})},
      {"bf16 -> f64", bf16b({0x7F7F, 0x7F81}), DType::F64,
       f64s({3.3895313892515355e38, f64_bits(0x7FF8200000000000)})},
      {"f16 -> f32", f16b({0x7C01, 0x0001, 0x8000, 0x7BFF, 0xFC00}), DType::F32,
       f32s({f32_bits(0x7FC02000), std::ldexp(1.0f, -24), -0.0f, 65504, -kInfF})},
      {"f16 -> f64", f16b({0x0001, 0x7C00, 0xFE01}), DType::F64,
       f64s({std::ldexp(1.0, -24), kInf, f64_bits(0xFFF8040000000000)})},
  });
}

TEST(CpuConvertTest, IdentityPairsCopyTheBitsNaNPayloadsIncluded) {
  check_rows({
      {"f32", f32s({f32_bits(0x7F800001), f32_bits(0xFFBFFFFF), -0.0f}), DType::F32,
       f32s({f32_bits(0x7F800001), f32_bits(0xFFBFFFFF), -0.0f})},
      {"f64", f64s({f64_bits(0x7FF0000000000001)}), DType::F64,
       f64s({f64_bits(0x7FF0000000000001)})},
      {"bf16", bf16b({0x7F81, 0x8000}), DType::BF16, bf16b({0x7F81, 0x8000})},
      {"f16", f16b({0x7C01}), DType::F16, f16b({0x7C01})},
      {"f8e4m3", f8b({0xFF, 0x80}), DType::F8E4M3, f8b({0xFF, 0x80})},
      {"u8", u8s({0, 255}), DType::U8, u8s({0, 255})},
      {"u32", u32s({4294967295u}), DType::U32, u32s({4294967295u})},
      {"i16", i16s({-32768}), DType::I16, i16s({-32768})},
      {"i32", i32s({kI32Min}), DType::I32, i32s({kI32Min})},
      {"i64", i64s({kI64Min}), DType::I64, i64s({kI64Min})},
  });
}

// Every one of the 100 pairs reaches its own rule: small values that every
// type holds come through unchanged.
TEST(CpuConvertTest, EveryPairConvertsSmallValuesExactly) {
  const CpuStorage base = f64s({0, 1, 2, 96, 3});
  for (std::size_t s = 0; s < kComputableDTypeCount; ++s) {
    const auto src_t = static_cast<DType>(s);
    const CpuStorage src = convert(base, src_t);
    for (std::size_t d = 0; d < kComputableDTypeCount; ++d) {
      const auto dst_t = static_cast<DType>(d);
      SCOPED_TRACE(std::string(to_string(src_t)) + " -> " + std::string(to_string(dst_t)));
      auto r = ok(src.to_dtype(line(5), dst_t));
      EXPECT_EQ(r.dtype(), dst_t);
      EXPECT_EQ(render(convert(r, DType::F64)), render(base))
          << to_string(src_t) << " -> " << to_string(dst_t);
    }
  }
}

// The rules that go "through F32" agree with converting to F32 first, for
// every pattern of the 16- and 8-bit sources and every integer of U8 and I16.
TEST(CpuConvertTest, RulesThroughF32AgreeWithTwoSteps) {
  std::vector<bf16> bfs(65536);
  std::vector<f16> hs(65536);
  std::vector<int16_t> i16(65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    bfs[i] = bf16::from_bits(static_cast<uint16_t>(i));
    hs[i] = f16::from_bits(static_cast<uint16_t>(i));
    i16[i] = static_cast<int16_t>(i);
  }
  std::vector<f8e4m3> f8s(256);
  std::vector<uint8_t> u8(256);
  for (uint32_t i = 0; i < 256; ++i) {
    f8s[i] = f8e4m3::from_bits(static_cast<uint8_t>(i));
    u8[i] = static_cast<uint8_t>(i);
  }
  std::mt19937_64 rng(7);
  std::vector<uint32_t> u32(4096);
  std::vector<int32_t> i32(4096);
  std::vector<int64_t> i64(4096);
  for (std::size_t i = 0; i < 4096; ++i) {
    const uint64_t r = rng();
    // Mostly values near the rounding points of the narrow types.
    u32[i] = i % 2 ? static_cast<uint32_t>(r) : static_cast<uint32_t>(r % 200000);
    i32[i] = i % 2 ? static_cast<int32_t>(r) : static_cast<int32_t>(r % 200000) - 100000;
    i64[i] = i % 2 ? static_cast<int64_t>(r) : static_cast<int64_t>(r % 200000) - 100000;
  }
  const std::vector<std::pair<const char*, CpuStorage>> sources = {
      {"bf16", of_vec(bfs)}, {"f16", of_vec(hs)},  {"f8e4m3", of_vec(f8s)}, {"u8", of_vec(u8)},
      {"i16", of_vec(i16)},  {"u32", of_vec(u32)}, {"i32", of_vec(i32)},    {"i64", of_vec(i64)},
  };
  for (const auto& [name, src] : sources) {
    const bool float_src = is_float(src.dtype());
    const CpuStorage via = convert(src, DType::F32);
    for (std::size_t d = 0; d < kComputableDTypeCount; ++d) {
      const auto dst = static_cast<DType>(d);
      // Integer sources go through F32 only on the way to the narrow floats;
      // identity pairs keep the bits instead.
      if (dst == src.dtype() || dst == DType::F32) continue;
      if (!float_src && dst != DType::BF16 && dst != DType::F16 && dst != DType::F8E4M3) continue;
      EXPECT_TRUE(same_bits(convert(src, dst), convert(via, dst))) << name << " -> "
                                                                      << to_string(dst);
    }
  }
}

TEST(CpuConvertTest, F32ToF8E4M3EqualsTheExactF64Route) {
  std::vector<float> xs;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 65537) xs.push_back(f32_bits(static_cast<uint32_t>(b)));
  // Dense around the E4M3 range, where the rounding happens.
  for (uint32_t b = 0x3A000000; b < 0x44000000; b += 97) xs.push_back(f32_bits(b));
  const CpuStorage src = of_vec(xs);
  EXPECT_TRUE(same_bits(convert(src, DType::F8E4M3),
                        convert(convert(src, DType::F64), DType::F8E4M3)));
}

// ---- Storage-only types ----

TEST(CpuConvertTest, StorageOnlyTypesAreRefusedNamingTheRightType) {
  const CpuStorage f32 = f32s({1, 2});
  const CpuStorage f6 = CpuStorage::from_packed_bytes(DType::F6E2M3, Vec<uint8_t>{1, 2, 3});
  struct Case {
    const CpuStorage* src;
    DType to;
    const char* msg;
  };
  const Case cases[] = {
      {&f32, DType::F4, "unsupported dtype F4 for op to_dtype"},
      {&f32, DType::F8E8M0, "unsupported dtype F8E8M0 for op to_dtype"},
      {&f6, DType::F32, "unsupported dtype F6E2M3 for op to_dtype"},
      {&f6, DType::F8E8M0, "unsupported dtype F8E8M0 for op to_dtype"},
      {&f6, DType::F6E2M3, "unsupported dtype F6E2M3 for op to_dtype"},
  };
  for (const Case& c : cases) {
    auto r = c.src->to_dtype(line(2), c.to);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(err(r).kind(), ErrorKind::UnsupportedDTypeForOp);
    EXPECT_EQ(err(r).message(), c.msg);
  }
}

// ---- Walking views ----

// Storages whose element k holds the value k, for each source of interest:
// the result of a conversion then lists the offsets the walk read.
TEST(CpuConvertTest, ViewsAreReadInLogicalOrderEveryBlockForm) {
  struct Case {
    const char* what;
    Layout layout;
    std::vector<int64_t> offsets;
  };
  const std::vector<Case> cases = {
      {"rank 0 at offset 5", Layout(Shape{}, {}, 5), {5}},
      {"size-1 dims never break contiguity", Layout(Shape{2, 1, 3}, {3, 7, 1}, 0),
       {0, 1, 2, 3, 4, 5}},
      {"narrowed last dim", Layout(Shape{3, 2}, {4, 1}, 1), {1, 2, 5, 6, 9, 10}},
      {"transposed matrix", Layout(Shape{3, 2}, {1, 3}, 0), {0, 3, 1, 4, 2, 5}},
      {"broadcast leading dim", Layout(Shape{3, 4}, {0, 1}, 0),
       {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
      {"broadcast last dim", Layout(Shape{4, 3}, {1, 0}, 0), {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}},
      {"two strided leading dims", Layout(Shape{2, 2, 2}, {8, 4, 1}, 0), {0, 1, 4, 5, 8, 9, 12, 13}},
      {"last two dims merge", Layout(Shape{2, 2, 2}, {8, 2, 1}, 0), {0, 1, 2, 3, 8, 9, 10, 11}},
      {"stride 2 from offset 1", Layout(Shape{4}, {2}, 1), {1, 3, 5, 7}},
      {"long runs", Layout(Shape{2, 11}, {13, 1}, 2),
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"long runs by index", Layout(Shape{2, 2, 9}, {20, 10, 1}, 1),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19,
        21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
      {"empty contiguous", Layout::contiguous(Shape{3, 0}), {}},
      {"empty with block count 0", Layout(Shape{0, 5}, {10, 1}, 0), {}},
      {"empty with block length 0", Layout(Shape{2, 3, 0}, {1, 2, 1}, 0), {}},
  };
  std::vector<double> iota(48);
  for (std::size_t i = 0; i < iota.size(); ++i) iota[i] = static_cast<double>(i);
  const CpuStorage base = of_vec(iota);
  // One source per road: memcpy runs (identity, same bits), F16C or portable
  // runs (F16 -> F32, F32 -> F16), and the plain element walk (the others).
  const std::vector<std::pair<DType, DType>> pairs = {
      {DType::I64, DType::I64}, {DType::U32, DType::I32}, {DType::F16, DType::F32},
      {DType::F32, DType::F16}, {DType::I64, DType::F64}, {DType::BF16, DType::F16},
  };
  for (const auto& [from, to] : pairs) {
    const CpuStorage src = convert(base, from);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = ok(src.to_dtype(c.layout, to));
      ASSERT_EQ(r.dtype(), to);
      std::vector<double> want(c.offsets.begin(), c.offsets.end());
      EXPECT_EQ(render(convert(r, DType::F64)), render(of_vec(want)))
          << c.what << ": " << to_string(from) << " -> " << to_string(to);
    }
  }
  // The source is only read.
  EXPECT_EQ(render(convert(base, DType::F64)), render(of_vec(iota)));
}

TEST(CpuConvertTest, ViewsTooLargeForMemoryAreAnError) {
  const CpuStorage one = f32s({1});
  const Layout base = Layout::contiguous(Shape{1});
  struct Case {
    Shape shape;
    const char* msg;
  };
  const Case cases[] = {
      // The element count itself overflows.
      {Shape{std::size_t{1} << 40, std::size_t{1} << 30},
       "to_dtype: shape [1099511627776, 1073741824] is too large to allocate"},
#ifndef TESSRA_TEST_UNDER_ASAN
      // Counted fine, but no memory holds 2^51 bytes (the address sanitizer
      // stops at such a request by design, so its builds leave this out).
      {Shape{std::size_t{1} << 25, std::size_t{1} << 25},
       "to_dtype: shape [33554432, 33554432] is too large to allocate"},
#endif
  };
  for (const Case& c : cases) {
    auto view = ok(base.broadcast_as(c.shape));
    auto r = one.to_dtype(view, DType::F16);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(err(r).message(), c.msg);
  }
}

// ---- F16C runs against the portable rules ----

class CpuConvertF16cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!f16c_bulk_available()) GTEST_SKIP() << "no F16C on this processor";
  }
};

TEST_F(CpuConvertF16cTest, WideningEveryF16PatternMatchesThePortableRule) {
  std::vector<uint16_t> hs(65536 + 5);
  for (std::size_t i = 0; i < hs.size(); ++i) hs[i] = static_cast<uint16_t>(i);
  std::vector<float> got(hs.size());
  // An odd length exercises the padded tail too.
  avx2::f16_to_f32(hs.data(), got.data(), hs.size());
  for (std::size_t i = 0; i < hs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]),
              std::bit_cast<uint32_t>(f16::from_bits(hs[i]).to_f32()))
        << "f16 0x" << std::hex << hs[i];
  }
}

TEST_F(CpuConvertF16cTest, NarrowingMatchesThePortableRuleOverAWideF32Sweep) {
  std::vector<float> xs;
  // A stride through every f32 pattern, both signs, NaNs and infinities.
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 251) xs.push_back(f32_bits(static_cast<uint32_t>(b)));
  // Around every midpoint between two neighbouring f16 values (ties and the
  // patterns one or two f32 steps away on either side), both signs.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const float lo = f16::from_bits(static_cast<uint16_t>(h)).to_f32();
    // Past the largest finite value the next step would be 65536.
    const float hi = h + 1 == 0x7C00 ? 65536.0f : f16::from_bits(static_cast<uint16_t>(h + 1)).to_f32();
    const uint32_t mid = std::bit_cast<uint32_t>(lo + (hi - lo) / 2);
    for (uint32_t d = 0; d < 5; ++d) {
      for (uint32_t sign : {0u, 0x80000000u}) xs.push_back(f32_bits((mid - 2 + d) | sign));
    }
  }
  // Every f32 in the binade where f16 subnormals round: [2^-25, 2^-24).
  for (uint32_t b = 0x33000000; b < 0x33800000; b += 3) xs.push_back(f32_bits(b));
  std::vector<uint16_t> got(xs.size());
  avx2::f32_to_f16(xs.data(), got.data(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(got[i], f16::from_f32(xs[i]).bits)
        << "f32 0x" << std::hex << std::bit_cast<uint32_t>(xs[i]);
  }
}

TEST_F(CpuConvertF16cTest, ShortRunsAndTailsGiveTheSameBits) {
  std::mt19937 rng(3);
  std::vector<float> xs(77);
  for (float& x : xs) x = std::ldexp(static_cast<float>(rng() % 100000) - 50000.0f, -10);
  for (std::size_t n = 0; n <= xs.size(); ++n) {
    std::vector<uint16_t> h(n + 1, 0xABCD);
    avx2::f32_to_f16(xs.data(), h.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(h[i], f16::from_f32(xs[i]).bits) << n;
    ASSERT_EQ(h[n], 0xABCD) << "wrote past the run of " << n;
    std::vector<float> back(n + 1, -7.0f);
    avx2::f16_to_f32(h.data(), back.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(back[i], f16::from_bits(h[i]).to_f32()) << n;
    }
    ASSERT_EQ(back[n], -7.0f) << "wrote past the run of " << n;
  }
}

TEST_F(CpuConvertF16cTest, StorageConversionsEqualTheElementRules) {
  // Contiguous and strided views, through CpuStorage::to_dtype.
  std::vector<f16> hs(65536);
  for (uint32_t i = 0; i < 65536; ++i) hs[i] = f16::from_bits(static_cast<uint16_t>(i));
  const CpuStorage hsrc = of_vec(hs);
  std::vector<float> xs(65536);
  for (uint32_t i = 0; i < 65536; ++i) xs[i] = f32_bits(i * 65537u + 12345u);
  const CpuStorage fsrc = of_vec(xs);
  const Layout layouts[] = {Layout::contiguous(Shape{65536}),
                            Layout(Shape{256, 100}, {256, 1}, 3),  // runs of 100
                            Layout(Shape{256, 256}, {1, 256}, 0)};  // transposed
  for (const Layout& l : layouts) {
    auto to32 = ok(hsrc.to_dtype(l, DType::F32));
    auto to16 = ok(fsrc.to_dtype(l, DType::F16));
    const Vec<float>& w = *to32.get_if<float>();
    const Vec<f16>& n = *to16.get_if<f16>();
    std::size_t k = 0;
    for (std::size_t off : l.strided_index()) {
      ASSERT_EQ(std::bit_cast<uint32_t>(w[k]), std::bit_cast<uint32_t>(hs[off].to_f32())) << k;
      ASSERT_EQ(n[k].bits, f16::from_f32(xs[off]).bits) << k;
      ++k;
    }
    EXPECT_EQ(k, w.size());
  }
}

}  // namespace
}  // namespace tessra_core
