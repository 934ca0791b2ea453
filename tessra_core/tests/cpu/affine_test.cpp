// CpuStorage::affine, elu and powf: parameter conversion to the element type,
// per-step rounding, wrapping integer arithmetic, the sign-bit test of elu,
// refused element types, and views.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "test_util.h"

namespace tessra_core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
CpuStorage of(std::vector<T> v) {
  return CpuStorage::from_vec<T>(Vec<T>(v.begin(), v.end()));
}

template <class T>
std::vector<T> values(const Result<CpuStorage>& r) {
  const CpuStorage s = ok(r);
  const Vec<T>* v = s.get_if<T>();
  if (v == nullptr) {
    ADD_FAILURE() << "result is " << to_string(s.dtype());
    return {};
  }
  return std::vector<T>(v->begin(), v->end());
}

template <class T>
std::vector<uint64_t> bits(const std::vector<T>& v) {
  std::vector<uint64_t> out;
  for (const T& x : v) {
    uint64_t b = 0;
    std::memcpy(&b, &x, sizeof(T));
    out.push_back(b);
  }
  return out;
}

Layout line(std::size_t n) { return Layout::contiguous(Shape{n}); }

// ---- affine ----

TEST(CpuAffineTest, IntegerAffineTruncatesParametersAndWraps) {
  // U8: 200 * 2 = 400 wraps to 144, + 100 = 244.
  EXPECT_EQ(values<uint8_t>(of<uint8_t>({200, 3}).affine(line(2), 2, 100)),
            (std::vector<uint8_t>{244, 106}));
  EXPECT_EQ(values<int16_t>(of<int16_t>({20000, -3}).affine(line(2), 2, 0)),
            (std::vector<int16_t>{-25536, -6}));
  // 0.5 truncates to 0; 2.9 and -1.9 to 2 and -1.
  EXPECT_EQ(values<int32_t>(of<int32_t>({7, -9}).affine(line(2), 0.5, 0)),
            (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(values<int32_t>(of<int32_t>({7, -9}).affine(line(2), 2.9, -1.9)),
            (std::vector<int32_t>{13, -19}));
  // Unsigned types saturate a negative addend to 0, so subtracting does nothing.
  EXPECT_EQ(values<uint8_t>(of<uint8_t>({10}).affine(line(1), 1, -3)), (std::vector<uint8_t>{10}));
  EXPECT_EQ(values<uint32_t>(of<uint32_t>({10}).affine(line(1), 3, -3)),
            (std::vector<uint32_t>{30}));
  // 300 saturates to 255 on U8 and -5 to 0: x * 255 wrapped.
  EXPECT_EQ(values<uint8_t>(of<uint8_t>({0, 1, 2}).affine(line(3), 300, -5)),
            (std::vector<uint8_t>{0, 255, 254}));
  // A NaN parameter acts as 0.
  EXPECT_EQ(values<int64_t>(of<int64_t>({5, -5}).affine(line(2), kNaN, 7)),
            (std::vector<int64_t>{7, 7}));
  // I64 wraps too, and a huge multiplier saturates to the maximum.
  EXPECT_EQ(values<int64_t>(of<int64_t>({std::numeric_limits<int64_t>::max()}).affine(line(1), 2, 0)),
            (std::vector<int64_t>{-2}));
  EXPECT_EQ(values<int64_t>(of<int64_t>({1}).affine(line(1), 1e30, 0)),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::max()}));
  EXPECT_EQ(values<uint32_t>(of<uint32_t>({4294967295u}).affine(line(1), 1, 1)),
            (std::vector<uint32_t>{0}));
}

TEST(CpuAffineTest, FloatAffineRoundsProductAndSumSeparately) {
  // A fused multiply-add would give -2^-46.
  const float x = 1.0f + std::ldexp(1.0f, -23);
  const auto f = values<float>(of<float>({x}).affine(line(1), 1.0 - std::ldexp(1.0, -23), -1.0));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint32_t>(f[0]), 0u);
  // F64 uses the parameters unrounded.
  const auto d = values<double>(of<double>({3.0}).affine(line(1), 0.1, 1e-20));
  EXPECT_EQ(d, (std::vector<double>{3.0 * 0.1 + 1e-20}));
  // F32 rounds them to f32 first.
  const auto g = values<float>(of<float>({3.0f}).affine(line(1), 0.1, 0));
  EXPECT_EQ(g, (std::vector<float>{3.0f * 0.1f}));
}

TEST(CpuAffineTest, NarrowFloatAffineRoundsEveryStepToTheType) {
  // BF16: x = mul = 1 + 2^-7; the product 1 + 2^-6 + 2^-14 rounds to 1 + 2^-6,
  // then + 2^-8 is a tie that stays at 1 + 2^-6 (0x3F82); one rounding of the
  // exact value would give 0x3F83.
  const auto b = values<bf16>(CpuStorage::from_vec<bf16>(Vec<bf16>{bf16::from_bits(0x3F81)})
                                  .affine(line(1), 1 + std::ldexp(1.0, -7), std::ldexp(1.0, -8)));
  EXPECT_EQ(bits(b), (std::vector<uint64_t>{0x3F82}));
  // F16 overflows to infinity; F8E4M3 saturates at 448.
  const auto h = values<f16>(
      CpuStorage::from_vec<f16>(Vec<f16>{f16::from_bits(0x7BFF)}).affine(line(1), 2, 0));
  EXPECT_EQ(bits(h), (std::vector<uint64_t>{0x7C00}));
  const auto e = values<f8e4m3>(
      CpuStorage::from_vec<f8e4m3>(Vec<f8e4m3>{f8e4m3::from_bits(0x7E), f8e4m3::from_bits(0x38)})
          .affine(line(2), 2, 0.5));
  EXPECT_EQ(bits(e), (std::vector<uint64_t>{0x7E, 0x42}));  // 448, 2.5
  // The parameters themselves are rounded to the type: 0.3 is 0.3 as bf16 (0x3E9A).
  const auto p = values<bf16>(
      CpuStorage::from_vec<bf16>(Vec<bf16>{bf16::from_bits(0x3F80)}).affine(line(1), 0.3, 0));
  EXPECT_EQ(bits(p), (std::vector<uint64_t>{0x3E9A}));
}

// The contiguous F32 / F64 loops (several lanes per step) and the element
// walk of strided views give the same bits as the scalar formula.
TEST(CpuAffineTest, VectorLoopsMatchTheScalarFormula) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<float> xf(203);
  std::vector<double> xd(203);
  for (std::size_t i = 0; i < xf.size(); ++i) {
    xd[i] = u(rng);
    xf[i] = static_cast<float>(xd[i]);
  }
  xf[5] = std::numeric_limits<float>::quiet_NaN();
  xd[7] = -kInf;
  const double mul = -1.2345678901, add = 3.14159265358979;
  const float mf = static_cast<float>(mul), af = static_cast<float>(add);
  for (std::size_t off : {0u, 1u, 3u}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 200u}) {
      const Layout l = Layout::contiguous_with_offset(Shape{n}, off);
      const auto gf = values<float>(of(xf).affine(l, mul, add));
      const auto gd = values<double>(of(xd).affine(l, mul, add));
      ASSERT_EQ(gf.size(), n);
      ASSERT_EQ(gd.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const float pf = xf[off + i] * mf;
        const double pd = xd[off + i] * mul;
        EXPECT_EQ(std::bit_cast<uint32_t>(gf[i]), std::bit_cast<uint32_t>(pf + af)) << i;
        EXPECT_EQ(std::bit_cast<uint64_t>(gd[i]), std::bit_cast<uint64_t>(pd + add)) << i;
      }
    }
  }
}

TEST(CpuAffineTest, ViewsAreMappedInLogicalOrderIntoNewStorage) {
  std::vector<float> src(12);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
  const CpuStorage s = of(src);
  struct Case {
    const char* what;
    Layout layout;
    std::vector<float> want;  // 2x + 1 of the elements read
  };
  const std::vector<Case> cases = {
      {"transposed", Layout(Shape{3, 2}, {1, 3}, 0), {1, 7, 3, 9, 5, 11}},
      {"narrowed rows", Layout(Shape{3, 2}, {4, 1}, 1), {3, 5, 11, 13, 19, 21}},
      {"broadcast", Layout(Shape{2, 3}, {0, 1}, 9), {19, 21, 23, 19, 21, 23}},
      {"rank 0", Layout(Shape{}, {}, 4), {9}},
      {"empty", Layout(Shape{0, 4}, {4, 1}, 0), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values<float>(s.affine(c.layout, 2, 1)), c.want) << c.what;
  }
  // mul 1, add 0 still copies, and the source is untouched.
  EXPECT_EQ(values<float>(s.affine(Layout(Shape{2}, {5}, 1), 1, 0)), (std::vector<float>{1, 6}));
  EXPECT_EQ(*s.get_if<float>(), Vec<float>(src.begin(), src.end()));
  // Integer views take the same walk.
  const CpuStorage i = of<int32_t>({0, 1, 2, 3, 4, 5});
  EXPECT_EQ(values<int32_t>(i.affine(Layout(Shape{3, 2}, {1, 3}, 0), -1, 0)),
            (std::vector<int32_t>{0, -3, -1, -4, -2, -5}));
}

// ---- elu ----

TEST(CpuAffineTest, EluTestsTheSignBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto f = values<float>(
      of<float>({-0.0f, -std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity(), 3.0f, nan, -nan, -1.0f})
          .elu(line(7), 2.0));
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(std::bit_cast<uint32_t>(f[0]), 0u);  // (1 - 1) * 2 = +0
  EXPECT_EQ(f[1], -2.0f);
  EXPECT_EQ(f[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[3], 3.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(f[4]), std::bit_cast<uint32_t>(nan));  // unchanged
  EXPECT_TRUE(std::isnan(f[5]));                                           // computed
  EXPECT_EQ(f[6], (std::exp(-1.0f) - 1.0f) * 2.0f);
  const auto d = values<double>(of<double>({-1.0, 0.5}).elu(line(2), 0.1));
  EXPECT_EQ(d, (std::vector<double>{(std::exp(-1.0) - 1.0) * 0.1, 0.5}));
}

TEST(CpuAffineTest, NarrowFloatEluRoundsEachStep) {
  // F8E4M3: expf(-1) rounds to 0.375, minus one gives -0.625 (0xB2).
  const auto e = values<f8e4m3>(CpuStorage::from_vec<f8e4m3>(
                                    Vec<f8e4m3>{f8e4m3::from_bits(0xB8), f8e4m3::from_bits(0x80),
                                                f8e4m3::from_bits(0x40)})
                                    .elu(line(3), 1.0));
  EXPECT_EQ(bits(e), (std::vector<uint64_t>{0xB2, 0x00, 0x40}));
  // BF16 and F16 run the shared scalar elu with alpha rounded to the type.
  const bf16 bx = bf16::from_bits(0xBFC0);  // -1.5
  const auto b = values<bf16>(CpuStorage::from_vec<bf16>(Vec<bf16>{bx}).elu(line(1), 0.3));
  EXPECT_EQ(bits(b), (std::vector<uint64_t>{cpu_backend::elu(bx, bf16::from_f64(0.3)).bits}));
  const f16 hx = f16::from_bits(0xBE00);  // -1.5
  const auto h = values<f16>(CpuStorage::from_vec<f16>(Vec<f16>{hx}).elu(line(1), 0.3));
  EXPECT_EQ(bits(h), (std::vector<uint64_t>{cpu_backend::elu(hx, f16::from_f64(0.3)).bits}));
}

// ---- powf ----

TEST(CpuAffineTest, PowfRoundsTheExponentToTheElementType) {
  // 1/3 as bf16 is 0.333984375: 256 to that power rounds to 6.375.
  const auto b = values<bf16>(
      CpuStorage::from_vec<bf16>(Vec<bf16>{bf16::from_f64(256)}).powf(line(1), 1.0 / 3.0));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].to_f32(), 6.375f);
  const auto f = values<float>(of<float>({2.0f, -8.0f}).powf(line(2), 0.5));
  EXPECT_EQ(bits(f), bits(std::vector<float>{std::pow(2.0f, 0.5f), std::pow(-8.0f, 0.5f)}));
  const auto d = values<double>(of<double>({2.0}).powf(line(1), 1.0 / 3.0));
  EXPECT_EQ(d, (std::vector<double>{std::pow(2.0, 1.0 / 3.0)}));
  const auto e = values<f8e4m3>(
      CpuStorage::from_vec<f8e4m3>(Vec<f8e4m3>{f8e4m3::from_bits(0x40)}).powf(line(1), 3));
  EXPECT_EQ(bits(e), (std::vector<uint64_t>{0x50}));  // 2^3 = 8
}

// ---- refusals and empty views ----

TEST(CpuAffineTest, UnsupportedElementTypesAreRefusedByName) {
  const CpuStorage u8 = of<uint8_t>({1});
  const CpuStorage i64 = of<int64_t>({1});
  const CpuStorage f4 = CpuStorage::from_packed_bytes(DType::F4, Vec<uint8_t>{0x12});
  struct Case {
    Result<CpuStorage> r;
    const char* msg;
  };
  const Case cases[] = {
      {u8.elu(line(1), 1), "unsupported dtype U8 for op elu"},
      {u8.powf(line(1), 2), "unsupported dtype U8 for op powf"},
      {i64.elu(line(1), 1), "unsupported dtype I64 for op elu"},
      {i64.powf(line(1), 2), "unsupported dtype I64 for op powf"},
      {f4.affine(line(1), 2, 1), "unsupported dtype F4 for op map1"},
      {f4.elu(line(1), 1), "unsupported dtype F4 for op elu"},
      {f4.powf(line(1), 1), "unsupported dtype F4 for op powf"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.msg;
    EXPECT_EQ(err(c.r).kind(), ErrorKind::UnsupportedDTypeForOp);
    EXPECT_EQ(err(c.r).message(), c.msg);
  }
}

TEST(CpuAffineTest, EmptyViewsGiveEmptyStorageOfTheSameType) {
  const Layout empty = Layout::contiguous(Shape{3, 0});
  const CpuStorage h = CpuStorage::from_vec<f16>(Vec<f16>{f16::from_bits(0x3C00)});
  for (const auto& res : {h.affine(empty, 2, 1), h.elu(empty, 1), h.powf(empty, 2)}) {
    const CpuStorage r = ok(res);
    EXPECT_EQ(r.dtype(), DType::F16);
    EXPECT_EQ(r.len(), 0u);
  }
  auto i = ok(of<int32_t>({1}).affine(empty, 2, 1));
  EXPECT_EQ(i.dtype(), DType::I32);
  EXPECT_EQ(i.len(), 0u);
}

TEST(CpuAffineTest, ViewsTooLargeForMemoryAreAnError) {
  auto view = ok(
      Layout::contiguous(Shape{1}).broadcast_as(Shape{std::size_t{1} << 40, std::size_t{1} << 30}));
  const CpuStorage one = of<float>({1.0f});
  const std::string shape = "[1099511627776, 1073741824]";
  auto a = one.affine(view, 2, 0);
  auto e = one.elu(view, 1);
  auto p = one.powf(view, 2);
  ASSERT_FALSE(a.has_value() || e.has_value() || p.has_value());
  EXPECT_EQ(err(a).message(), "affine: shape " + shape + " is too large to allocate");
  EXPECT_EQ(err(e).message(), "elu: shape " + shape + " is too large to allocate");
  EXPECT_EQ(err(p).message(), "powf: shape " + shape + " is too large to allocate");
}

}  // namespace
}  // namespace tessra_core
