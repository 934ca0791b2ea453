// Element rules of the unary operations, checked bit for bit against the C
// library and against worked examples of the narrow float types, and the
// agreement of the roads a unary call can take (scalar walk, slice form,
// chunks on the pool).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "cpu/op.h"

#include "test_util.h"

namespace tessra_core {
namespace {

Layout contiguous(std::size_t n) { return Layout::contiguous(Shape(std::vector<std::size_t>{n})); }

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
float f32_of(uint32_t b) { return std::bit_cast<float>(b); }

const float kInf = std::numeric_limits<float>::infinity();
const double kInfD = std::numeric_limits<double>::infinity();

// Inputs every transcendental rule is checked on: zeros of both signs,
// infinities, quiet and signalling NaNs of both signs, overflow and underflow
// edges, subnormals and ordinary values.
std::vector<float> special_f32() {
  return {0.0f,  -0.0f,  kInf,   -kInf,  f32_of(0x7FC00000), f32_of(0xFFC00001),
          f32_of(0x7F800001), 1.0f, -1.0f, 0.5f, -2.5f, 3.14159265f, 88.72f, 88.73f,
          -88.72283935546875f, -89.0f, -103.0f, 1e-45f, -1e-40f, 1e30f, -1e30f, 710.0f};
}

// ---- F32 / F64: the C library's routine, unchanged ----

TEST(UnaryElementTest, TranscendentalF32AndF64AreTheCLibraryRoutine) {
  using F = float (*)(float);
  using D = double (*)(double);
  struct Case {
    const char* name;
    F op_f32;
    F ref_f32;
    D op_f64;
    D ref_f64;
  };
  const std::vector<Case> cases = {
      {"exp", Exp::f32, ::expf, Exp::f64, static_cast<D>(::exp)},
      {"log", Log::f32, ::logf, Log::f64, static_cast<D>(::log)},
      {"sin", Sin::f32, ::sinf, Sin::f64, static_cast<D>(::sin)},
      {"cos", Cos::f32, ::cosf, Cos::f64, static_cast<D>(::cos)},
      {"tanh", Tanh::f32, ::tanhf, Tanh::f64, static_cast<D>(::tanh)},
      {"erf", Erf::f32, ::erff, Erf::f64, static_cast<D>(::erf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (float x : special_f32()) {
      EXPECT_EQ(bits(c.op_f32(x)), bits(c.ref_f32(x))) << x;
      const double xd = x;
      EXPECT_EQ(bits(c.op_f64(xd)), bits(c.ref_f64(xd))) << xd;
    }
  }
}

TEST(UnaryElementTest, TranscendentalSpecialValues) {
  EXPECT_EQ(bits(Exp::f32(-kInf)), bits(0.0f));
  EXPECT_EQ(Exp::f32(kInf), kInf);
  EXPECT_EQ(Log::f32(-0.0f), -kInf);
  EXPECT_EQ(bits(Log::f32(1.0f)), bits(0.0f));
  EXPECT_TRUE(std::isnan(Log::f32(-1.0f)));
  EXPECT_EQ(bits(Sin::f32(-0.0f)), bits(-0.0f));
  EXPECT_EQ(Cos::f64(-0.0), 1.0);
  EXPECT_TRUE(std::isnan(Sin::f64(kInfD)));
  EXPECT_EQ(Tanh::f32(-kInf), -1.0f);
  EXPECT_EQ(bits(Erf::f32(-0.0f)), bits(-0.0f));
  EXPECT_EQ(Erf::f64(kInfD), 1.0);
}

// The silu steps n = -x, e = exp(n), d = e + 1, x / d, against the library.
TEST(UnaryElementTest, SiluF32AndF64FollowTheFourSteps) {
  for (float x : special_f32()) {
    const float e = ::expf(-x);
    const float want = x / (e + 1.0f);
    EXPECT_EQ(bits(Silu::f32(x)), bits(want)) << x;
    const double xd = x;
    EXPECT_EQ(bits(Silu::f64(xd)), bits(xd / (::exp(-xd) + 1.0))) << xd;
  }
  struct Case {
    float x;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {0.0f, 0x00000000},  {-0.0f, 0x80000000},  {kInf, 0x7F800000},
      {-kInf, 0xFFC00000},  // infinity over infinity: the default NaN
      {f32_of(0x7FC00001), 0x7FC00001},
      {f32_of(0x7F800001), 0x7FC00001},  // quieted, payload kept
      {-88.72283935546875f, 0x80000000},   {-100.0f, 0x80000000},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(Silu::f32(c.x)), c.want) << c.x;
  EXPECT_EQ(bits(Silu::f64(-kInfD)), 0xFFF8000000000000ull);
  EXPECT_EQ(bits(Silu::f64(-710.0)), bits(-0.0));
}

TEST(UnaryElementTest, ArithmeticRulesF32) {
  struct Case {
    const char* name;
    float (*op)(float);
    float x;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"abs keeps a signalling nan", Abs::f32, f32_of(0xFF800001), 0x7F800001},
      {"abs -0", Abs::f32, -0.0f, 0x00000000},
      {"neg keeps a signalling nan", Neg::f32, f32_of(0x7F800001), 0xFF800001},
      {"neg +0", Neg::f32, 0.0f, 0x80000000},
      {"sqr -0", Sqr::f32, -0.0f, 0x00000000},
      {"sqr overflow", Sqr::f32, 1e20f, 0x7F800000},
      {"sqrt -0", Sqrt::f32, -0.0f, 0x80000000},
      {"sqrt -4", Sqrt::f32, -4.0f, 0xFFC00000},
      {"recip +0", Recip::f32, 0.0f, 0x7F800000},
      {"recip -0", Recip::f32, -0.0f, 0xFF800000},
      {"recip -inf", Recip::f32, -kInf, 0x80000000},
      {"relu -0", Relu::f32, -0.0f, 0x00000000},
      {"relu nan", Relu::f32, f32_of(0x7FC00000), 0x00000000},
      {"relu -nan", Relu::f32, f32_of(0xFFC00000), 0x00000000},
      {"relu subnormal", Relu::f32, 1e-45f, 0x00000001},
      {"sign -0", Sign::f32, -0.0f, 0x00000000},
      {"sign nan", Sign::f32, f32_of(0xFFC00000), 0x00000000},
      {"sign -inf", Sign::f32, -kInf, bits(-1.0f)},
      {"sign subnormal", Sign::f32, -1e-45f, bits(-1.0f)},
      {"ceil -0.5", Ceil::f32, -0.5f, 0x80000000},
      {"ceil 0.25", Ceil::f32, 0.25f, bits(1.0f)},
      {"floor -0.5", Floor::f32, -0.5f, bits(-1.0f)},
      {"floor 0.5", Floor::f32, 0.5f, 0x00000000},
      {"round 0.5", Round::f32, 0.5f, bits(1.0f)},
      {"round 2.5", Round::f32, 2.5f, bits(3.0f)},
      {"round -2.5", Round::f32, -2.5f, bits(-3.0f)},
      {"round -0.3", Round::f32, -0.3f, 0x80000000},
      {"round 0.49999997", Round::f32, 0.49999997f, 0x00000000},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(c.op(c.x)), c.want) << c.name;
  EXPECT_EQ(bits(Sign::f64(-0.0)), bits(0.0));
  EXPECT_EQ(bits(Relu::f64(-0.0)), bits(0.0));
}

// ---- Narrow types: worked examples, bit for bit ----

struct Bf16Case {
  const char* name;
  bf16 (*op)(bf16);
  uint16_t x;
  uint16_t want;
};

TEST(UnaryElementTest, Bf16Rules) {
  const std::vector<Bf16Case> cases = {
      {"exp 1", Exp::bf16, 0x3F80, 0x402E},
      {"exp 88.5", Exp::bf16, 0x42B1, 0x7F4D},
      {"exp 89", Exp::bf16, 0x42B2, 0x7F80},
      {"sin -0", Sin::bf16, 0x8000, 0x8000},
      {"cos +0", Cos::bf16, 0x0000, 0x3F80},
      {"cos -0", Cos::bf16, 0x8000, 0x3F80},
      {"tanh +inf", Tanh::bf16, 0x7F80, 0x3F80},
      {"tanh -inf", Tanh::bf16, 0xFF80, 0xBF80},
      {"log +0", Log::bf16, 0x0000, 0xFF80},
      {"log -0", Log::bf16, 0x8000, 0xFF80},
      {"silu 2 rounds every step", Silu::bf16, 0x4000, 0x3FE2},
      {"silu 1", Silu::bf16, 0x3F80, 0x3F3B},
      {"silu +0", Silu::bf16, 0x0000, 0x0000},
      {"silu -0", Silu::bf16, 0x8000, 0x8000},
      {"silu +inf", Silu::bf16, 0x7F80, 0x7F80},
      {"silu -inf", Silu::bf16, 0xFF80, 0xFFC0},
      {"silu snan", Silu::bf16, 0x7F81, 0x7FC1},
      {"silu -89", Silu::bf16, 0xC2B2, 0x8000},
      {"silu -88.5", Silu::bf16, 0xC2B1, 0x82DD},
      {"silu max", Silu::bf16, 0x7F7F, 0x7F7F},
      {"silu -max", Silu::bf16, 0xFF7F, 0x8000},
      {"gelu 1", Gelu::bf16, 0x3F80, 0x3F58},
      {"gelu -3", Gelu::bf16, 0xC040, 0xBBC0},
      {"gelu 2", Gelu::bf16, 0x4000, 0x3FFA},
      {"gelu -0", Gelu::bf16, 0x8000, 0x8000},
      {"gelu -1e19", Gelu::bf16, bf16::from_f32(-1e19f).bits, 0x8000},
      {"gelu_erf 1", GeluErf::bf16, 0x3F80, 0x3F57},
      {"gelu_erf -3", GeluErf::bf16, 0xC040, 0xBB85},
      {"gelu_erf -0", GeluErf::bf16, 0x8000, 0x8000},
      {"neg keeps a signalling nan", Neg::bf16, 0x7F81, 0xFF81},
      {"abs quiets a nan", Abs::bf16, 0xFF81, 0x7FC1},
      {"relu -0 stays", Relu::bf16, 0x8000, 0x8000},
      {"relu nan", Relu::bf16, 0xFFC0, 0x0000},
      {"relu -inf", Relu::bf16, 0xFF80, 0x0000},
      {"sign -0", Sign::bf16, 0x8000, 0x0000},
      {"sign -subnormal", Sign::bf16, 0x8001, 0xBF80},
      {"sqrt -4", Sqrt::bf16, 0xC080, 0xFFC0},
      {"sqr 2^64", Sqr::bf16, 0x5F80, 0x7F80},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(bf16::from_bits(c.x)).bits, c.want) << c.name;
}

struct F16Case {
  const char* name;
  f16 (*op)(f16);
  uint16_t x;
  uint16_t want;
};

TEST(UnaryElementTest, F16Rules) {
  const std::vector<F16Case> cases = {
      {"exp 11.0859375", Exp::f16, 0x498B, 0x7BF7},
      {"exp 11.09375", Exp::f16, 0x498C, 0x7C00},
      {"exp -17", Exp::f16, 0xCC40, 0x0001},
      {"exp -18", Exp::f16, 0xCC80, 0x0000},
      {"log +0", Log::f16, 0x0000, 0xFC00},
      {"tanh -inf", Tanh::f16, 0xFC00, 0xBC00},
      {"silu 1.25 rounds every step", Silu::f16, 0x3D00, 0x3BC5},
      {"silu 1", Silu::f16, 0x3C00, 0x39D9},
      {"silu -11.09375", Silu::f16, 0xC98C, 0x8000},
      {"silu -11.0859375", Silu::f16, 0xC98B, 0x8991},
      {"silu -65504", Silu::f16, 0xFBFF, 0x8000},
      {"silu 65504", Silu::f16, 0x7BFF, 0x7BFF},
      {"silu smallest subnormal", Silu::f16, 0x0001, 0x0000},
      {"silu snan", Silu::f16, 0x7C01, 0x7E01},
      {"silu -inf", Silu::f16, 0xFC00, 0xFE00},
      {"silu +inf", Silu::f16, 0x7C00, 0x7C00},
      {"gelu 1", Gelu::f16, 0x3C00, 0x3ABA},
      {"gelu -3", Gelu::f16, 0xC200, 0x9B80},
      {"gelu -1200", Gelu::f16, f16::from_f32(-1200.0f).bits, 0x8000},
      {"gelu 2048", Gelu::f16, f16::from_f32(2048.0f).bits, f16::from_f32(2048.0f).bits},
      {"gelu 65504", Gelu::f16, 0x7BFF, 0x7BFF},
      {"abs quiets a nan", Abs::f16, 0xFC01, 0x7E01},
      {"neg keeps a signalling nan", Neg::f16, 0x7C01, 0xFC01},
      {"relu -0 stays", Relu::f16, 0x8000, 0x8000},
      {"relu nan", Relu::f16, 0x7E00, 0x0000},
      {"sign nan", Sign::f16, 0x7E00, 0x0000},
      {"sign -inf", Sign::f16, 0xFC00, 0xBC00},
      {"sqr 256", Sqr::f16, 0x5C00, 0x7C00},
      {"sqr 255.875", Sqr::f16, f16::from_f32(255.875f).bits, f16::from_f32(65472.0f).bits},
      {"sqrt -4", Sqrt::f16, 0xC400, 0xFE00},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(f16::from_bits(c.x)).bits, c.want) << c.name;
}

struct F8Case {
  const char* name;
  f8e4m3 (*op)(f8e4m3);
  uint8_t x;
  uint8_t want;
};

TEST(UnaryElementTest, F8e4m3Rules) {
  const std::vector<F8Case> cases = {
      {"exp 6", Exp::f8e4m3, 0x4C, 0x7D},
      {"exp 6.5 saturates", Exp::f8e4m3, 0x4D, 0x7E},
      {"exp 448 saturates", Exp::f8e4m3, 0x7E, 0x7E},
      {"log +0", Log::f8e4m3, 0x00, 0xFE},
      {"log -0", Log::f8e4m3, 0x80, 0xFE},
      {"cos 0", Cos::f8e4m3, 0x00, 0x38},
      {"cos -0", Cos::f8e4m3, 0x80, 0x38},
      {"sin -0", Sin::f8e4m3, 0x80, 0x80},
      {"tanh 448", Tanh::f8e4m3, 0x7E, 0x38},
      {"tanh -448", Tanh::f8e4m3, 0xFE, 0xB8},
      {"silu 1", Silu::f8e4m3, 0x38, 0x34},
      {"silu -1", Silu::f8e4m3, 0xB8, 0xA9},
      {"silu -6", Silu::f8e4m3, 0xCC, 0x87},
      {"silu -6.5", Silu::f8e4m3, 0xCD, 0x87},
      {"silu -16", Silu::f8e4m3, 0xD8, 0x91},
      {"silu -448", Silu::f8e4m3, 0xFE, 0xB8},
      {"silu 448", Silu::f8e4m3, 0x7E, 0x7E},
      {"silu 0x01", Silu::f8e4m3, 0x01, 0x00},
      {"silu 0x81", Silu::f8e4m3, 0x81, 0x80},
      {"silu nan", Silu::f8e4m3, 0x7F, 0x7F},
      {"silu -nan", Silu::f8e4m3, 0xFF, 0x7F},
      {"gelu 1", Gelu::f8e4m3, 0x38, 0x36},
      {"gelu -3", Gelu::f8e4m3, 0xC4, 0x80},
      {"gelu 448", Gelu::f8e4m3, 0x7E, 0x7E},
      {"gelu -448", Gelu::f8e4m3, 0xFE, 0x80},
      {"gelu -nan", Gelu::f8e4m3, 0xFF, 0x7F},
      {"gelu_erf 1", GeluErf::f8e4m3, 0x38, 0x35},
      {"gelu_erf -3", GeluErf::f8e4m3, 0xC4, 0x82},
      {"gelu_erf -448", GeluErf::f8e4m3, 0xFE, 0x80},
      {"abs nan", Abs::f8e4m3, 0xFF, 0x7F},
      {"abs -0", Abs::f8e4m3, 0x80, 0x00},
      {"neg nan", Neg::f8e4m3, 0x7F, 0xFF},
      {"neg +0", Neg::f8e4m3, 0x00, 0x80},
      {"sqr 18", Sqr::f8e4m3, f8e4m3::from_f32(18.0f).bits, 0x7A},
      {"sqr 20", Sqr::f8e4m3, f8e4m3::from_f32(20.0f).bits, 0x7C},
      {"sqr 22", Sqr::f8e4m3, f8e4m3::from_f32(22.0f).bits, 0x7E},
      {"sqrt 2", Sqrt::f8e4m3, f8e4m3::from_f32(2.0f).bits, 0x3B},
      {"sqrt -1", Sqrt::f8e4m3, 0xB8, 0xFF},
      {"recip +0", Recip::f8e4m3, 0x00, 0x7E},
      {"recip -0", Recip::f8e4m3, 0x80, 0xFE},
      {"recip smallest", Recip::f8e4m3, 0x01, 0x7E},
      {"relu nan", Relu::f8e4m3, 0xFF, 0xFF},
      {"relu -0", Relu::f8e4m3, 0x80, 0x80},
      {"relu -1", Relu::f8e4m3, 0xB8, 0x00},
      {"sign nan", Sign::f8e4m3, 0xFF, 0x00},
      {"sign -0", Sign::f8e4m3, 0x80, 0x00},
      {"sign -2", Sign::f8e4m3, 0xC0, 0xB8},
      {"ceil -0.5", Ceil::f8e4m3, 0xB0, 0x80},
      {"floor -0.5", Floor::f8e4m3, 0xB0, 0xB8},
      {"round 0.5", Round::f8e4m3, 0x30, 0x38},
      {"round -0.25", Round::f8e4m3, 0xA8, 0x80},
      {"erf nan", Erf::f8e4m3, 0xFF, 0x7F},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(f8e4m3::from_bits(c.x)).bits, c.want) << c.name;
}

// erf through f64 for the 16-bit types: the value is erf of the exact input.
TEST(UnaryElementTest, ErfNarrowTypesGoThroughF64) {
  for (uint16_t b : {0x3F80, 0xC040, 0x0000, 0x8000, 0x7F80, 0xFF80, 0x3C00, 0x0001}) {
    const bf16 x = bf16::from_bits(b);
    EXPECT_EQ(Erf::bf16(x).bits, bf16::from_f64(::erf(x.to_f64())).bits) << b;
    const f16 y = f16::from_bits(b);
    EXPECT_EQ(Erf::f16(y).bits, f16::from_f64(::erf(y.to_f64())).bits) << b;
  }
  EXPECT_EQ(Erf::bf16(bf16::from_bits(0x8000)).bits, 0x8000);
  EXPECT_EQ(Erf::f16(f16::from_bits(0xFC00)).bits, 0xBC00);
}

// ---- Roads: slice form, scalar walk and pool chunks give the same bits ----

template <class T>
std::vector<T> mixed_inputs(std::size_t n) {
  const std::vector<float> specials = special_f32();
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = (i % 7 == 0) ? specials[(i / 7) % specials.size()]
                                 : static_cast<float>(static_cast<int>(i % 2001) - 1000) / 97.0f;
    if constexpr (std::is_same_v<T, float>) v[i] = x;
    else if constexpr (std::is_same_v<T, double>) v[i] = x;
    else v[i] = T::from_f32(x);
  }
  return v;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b, std::size_t* where) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) {
      *where = i;
      return false;
    }
  }
  return true;
}

template <class Op, class T>
void check_roads() {
  SCOPED_TRACE(std::string(Op::NAME) + " " + std::string(text_name(WithDType<T>::ELEMENT_TYPE)));
  const std::size_t n = 70001;  // pooled: five chunks, the last one short
  const std::vector<T> in = mixed_inputs<T>(n);
  const CpuStorage s = storage_of(in);
  const auto before = detail::parallel_dispatch_count();
  auto pooled = ok(s.unary_impl<Op>(contiguous(n)));
  EXPECT_EQ(detail::parallel_dispatch_count() - before, 1u);
  // Reference: the scalar form, element by element.
  std::vector<T> want(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = unary_scalar<Op>(in[i]);
  std::size_t where = 0;
  EXPECT_TRUE(same_bits(values_of<T>(pooled), want, &where)) << "pooled differs at " << where;
  // Serial slice form: a view narrowed in its last dimension (row blocks).
  const Layout rows(Shape(std::vector<std::size_t>{7, 10000}), {10000, 1}, 1);
  auto serial = ok(s.unary_impl<Op>(rows));
  const std::vector<T> want_rows(want.begin() + 1, want.begin() + 70001);
  EXPECT_TRUE(same_bits(values_of<T>(serial), want_rows, &where)) << "rows differ at " << where;
  // Single elements: stride 2.
  const Layout strided(Shape(std::vector<std::size_t>{35000}), {2}, 0);
  auto single = ok(s.unary_impl<Op>(strided));
  std::vector<T> want_strided(35000);
  for (std::size_t i = 0; i < 35000; ++i) want_strided[i] = want[2 * i];
  EXPECT_TRUE(same_bits(values_of<T>(single), want_strided, &where))
      << "strided differs at " << where;
}

template <class Op>
void check_roads_all_floats() {
  check_roads<Op, float>();
  check_roads<Op, double>();
  check_roads<Op, bf16>();
  check_roads<Op, f16>();
}

TEST(UnaryRoadsTest, PooledSliceAndScalarRoadsGiveIdenticalBits) {
  check_roads_all_floats<Silu>();
  check_roads_all_floats<Exp>();
  check_roads_all_floats<Log>();
  check_roads_all_floats<Sin>();
  check_roads_all_floats<Cos>();
  check_roads_all_floats<Tanh>();
  check_roads_all_floats<Erf>();
  check_roads_all_floats<Gelu>();
  check_roads_all_floats<GeluErf>();
  check_roads_all_floats<Neg>();
  check_roads_all_floats<Relu>();
  check_roads_all_floats<Sign>();
}

// F8E4M3 and the integer types never go to the pool, however large the view.
TEST(UnaryRoadsTest, F8e4m3RunsSeriallyWithTheScalarForm) {
  const std::size_t n = 70000;
  std::vector<f8e4m3> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = f8e4m3::from_bits(static_cast<uint8_t>(i));
  const auto before = detail::parallel_dispatch_count();
  auto r = ok(storage_of(in).unary_impl<Silu>(contiguous(n)));
  EXPECT_EQ(detail::parallel_dispatch_count(), before);
  const auto got = values_of<f8e4m3>(r);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i].bits, Silu::f8e4m3(in[i]).bits) << i;
}

TEST(UnaryRoadsTest, IntegerRouting) {
  const std::vector<uint8_t> u8s = {7, 0, 255};
  const CpuStorage su = storage_of(u8s);
  for (auto r : {su.unary_impl<Silu>(contiguous(3)), su.unary_impl<Erf>(contiguous(3)),
                 su.unary_impl<Gelu>(contiguous(3)), su.unary_impl<GeluErf>(contiguous(3))}) {
    EXPECT_EQ(values_of<uint8_t>(ok(r)), (std::vector<uint8_t>{0, 0, 0}));
  }
  auto sign = ok(su.unary_impl<Sign>(contiguous(3)));
  EXPECT_EQ(values_of<uint8_t>(sign), (std::vector<uint8_t>{1, 0, 1}));

  const std::vector<int16_t> i16s = {-32768, -5, 0, 9};
  const CpuStorage si = storage_of(i16s);
  auto abs = ok(si.unary_impl<Abs>(contiguous(4)));
  EXPECT_EQ(values_of<int16_t>(abs), (std::vector<int16_t>{-32768, 5, 0, 9}));
  auto relu = ok(si.unary_impl<Relu>(contiguous(4)));
  EXPECT_EQ(values_of<int16_t>(relu), (std::vector<int16_t>{0, 0, 0, 9}));

  // The transcendental ops and Neg, Sqr, Sqrt, Recip have no integer rule.
  const std::vector<int32_t> i32s = {1, 2};
  const CpuStorage s32 = storage_of(i32s);
  for (auto r : {s32.unary_impl<Exp>(contiguous(2)), s32.unary_impl<Log>(contiguous(2)),
                 s32.unary_impl<Tanh>(contiguous(2)), s32.unary_impl<Neg>(contiguous(2)),
                 s32.unary_impl<Sqrt>(contiguous(2))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(err(r).message(),
              Error::unsupported_dtype_for_op(DType::I32, "unary").message());
  }
}

}  // namespace
}  // namespace tessra_core
