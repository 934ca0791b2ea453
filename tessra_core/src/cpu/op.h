// Descriptors of the elementwise operations, and the interfaces of
// user-defined operations.
//
// A unary descriptor (Abs, Exp, ...) is a stateless struct with static members
// only: NAME, one scalar function per computable element type, named after the
// type (u8, u32, i16, i32, i64, bf16, f16, f32, f64, f8e4m3), and a slice
// function for each of the four float types (bf16_vec, f16_vec, f32_vec,
// f64_vec) that writes, for every index below the shorter of its two slices,
// exactly the scalar function's value. A binary descriptor (Add, ...) has NAME
// ("add", ...), a scalar function per computable type taking (lhs, rhs), and
// for every type but F8E4M3 a slice function over two runs (u8_vec, ...,
// f64_vec) and a slice-with-scalar function with the scalar on the right
// (u8_scalar_vec, ...). The CPU dispatch only ever calls these functions.
//
// The 16- and 8-bit floats compute through f32: widen exactly, apply the f32
// rule, round back to nearest even. Integer arithmetic wraps. Integer division
// by zero and the signed minimum divided by -1 have no value: the scalar
// functions give 0 and the minimum there, and the CPU dispatch detects such
// elements and fails the operation instead of returning those values.
//
// Inside the descriptors the member named bf16 (f16, f8e4m3) hides the element
// type of the same name, so the types are always spelt tessra_core::bf16 there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cpu/simd/vec_kernels.h"
#include "cpu/erf.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/custom_op.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/layout.h"
#include "tessra_core/scalar.h"
#include "tessra_core/shape.h"

namespace tessra_core {

namespace detail {

// Integer arithmetic modulo 2^width on the bit patterns, never an overflow that
// is left undefined (16- and 8-bit values would otherwise promote to int).
template <class I>
using WrapUnsigned = std::conditional_t<(sizeof(I) < 4), uint32_t, std::make_unsigned_t<I>>;

template <class I>
constexpr I wrapping_add(I a, I b) {
  using U = WrapUnsigned<I>;
  return static_cast<I>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <class I>
constexpr I wrapping_sub(I a, I b) {
  using U = WrapUnsigned<I>;
  return static_cast<I>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <class I>
constexpr I wrapping_mul(I a, I b) {
  using U = WrapUnsigned<I>;
  return static_cast<I>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}
template <class I>
constexpr I wrapping_neg(I a) {
  return wrapping_sub(I{0}, a);
}
// Truncating division with a value for the two cases that have none: a zero
// divisor gives 0, the signed minimum divided by -1 wraps to the minimum.
template <class I>
constexpr I int_div(I a, I b) {
  if (b == 0) return I{0};
  if constexpr (std::is_signed_v<I>) {
    if (a == std::numeric_limits<I>::min() && b == I{-1}) return a;
  }
  return static_cast<I>(a / b);
}
// A real function on an integer: computed in f64, truncated and clamped to the
// type's range (NaN gives 0).
template <class I, class F>
I int_through_f64(I v, F f) {
  return WithDType<I>::from_f64(f(static_cast<double>(v)));
}

}  // namespace detail

// Common members of the unary descriptors. D supplies
//   static float f32(float); static double f64(double);
//   template <class I> static I integer(I);   // the rule on the integer types
// and may replace any member below by declaring its own.
template <class D>
struct UnaryOpBase {
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    return tessra_core::bf16::from_f32(D::f32(v.to_f32()));
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    return tessra_core::f16::from_f32(D::f32(v.to_f32()));
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 v) {
    return tessra_core::f8e4m3::from_f32(D::f32(v.to_f32()));
  }
  static uint8_t u8(uint8_t v) { return D::integer(v); }
  static uint32_t u32(uint32_t v) { return D::integer(v); }
  static int16_t i16(int16_t v) { return D::integer(v); }
  static int32_t i32(int32_t v) { return D::integer(v); }
  static int64_t i64(int64_t v) { return D::integer(v); }

  static void bf16_vec(std::span<const tessra_core::bf16> xs, std::span<tessra_core::bf16> ys) {
    map(xs, ys, [](tessra_core::bf16 v) { return D::bf16(v); });
  }
  static void f16_vec(std::span<const tessra_core::f16> xs, std::span<tessra_core::f16> ys) {
    map(xs, ys, [](tessra_core::f16 v) { return D::f16(v); });
  }
  static void f32_vec(std::span<const float> xs, std::span<float> ys) {
    map(xs, ys, [](float v) { return D::f32(v); });
  }
  static void f64_vec(std::span<const double> xs, std::span<double> ys) {
    map(xs, ys, [](double v) { return D::f64(v); });
  }

 private:
  template <class T, class F>
  static void map(std::span<const T> xs, std::span<T> ys, F f) {
    const std::size_t n = std::min(xs.size(), ys.size());
    for (std::size_t i = 0; i < n; ++i) ys[i] = f(xs[i]);
  }
};

// ---- Unary descriptors ----
//
// Unless a descriptor says otherwise, the 16- and 8-bit floats widen exactly to
// f32, apply the f32 rule once and round back (UnaryOpBase). Descriptors whose
// narrow-type results are defined step by step (Gelu, Silu) round every
// intermediate to the element type; Erf and GeluErf go through f64 for BF16
// and F16. The transcendental rules give the C library's result for each
// element, so every result is reproducible bit for bit on every road (scalar,
// slice, pool). The f32 runs of exp and silu are vectorised where the
// processor allows, with the library's bits (cpu/simd/exp_simd.h).

namespace detail {

// ys[i] = expf(xs[i]) and ys[i] = Silu::f32(xs[i]) over the common length.
void exp_f32_run(std::span<const float> xs, std::span<float> ys);
void silu_f32_run(std::span<const float> xs, std::span<float> ys);

// Arithmetic in a narrow float type: both operands widened exactly to f32, the
// result formed in f32 and rounded to T at once.
template <class T>
T narrow_add(T a, T b) {
  return T::from_f32(a.to_f32() + b.to_f32());
}
template <class T>
T narrow_mul(T a, T b) {
  return T::from_f32(a.to_f32() * b.to_f32());
}
template <class T>
T narrow_div(T a, T b) {
  return T::from_f32(a.to_f32() / b.to_f32());
}

// x / (1 + exp(-x)) with every step rounded to T; neg_x is x negated in T.
template <class T>
T silu_narrow(T x, T neg_x, T one) {
  const T e = T::from_f32(std::exp(neg_x.to_f32()));
  const T d = narrow_add(e, one);
  return narrow_div(x, d);
}

// The tanh form of gelu evaluated in T: nine roundings to T per element.
template <class T>
T gelu_narrow(T x, T half, T sqrt_2_over_pi, T cubic, T one) {
  const T h = narrow_mul(x, half);
  const T s = narrow_mul(x, sqrt_2_over_pi);
  const T q = narrow_mul(narrow_mul(x, cubic), x);
  const T p = narrow_add(q, one);
  const T u = narrow_mul(p, s);
  const T t = T::from_f32(std::tanh(u.to_f32()));
  return narrow_mul(narrow_add(t, one), h);
}

}  // namespace detail

// |x|. F32/F64 clear the sign bit (a NaN keeps its quiet or signalling state);
// the narrow types go through f32 and so return a quiet NaN.
struct Abs : UnaryOpBase<Abs> {
  static constexpr std::string_view NAME = "abs";
  static float f32(float v) { return std::fabs(v); }
  static double f64(double v) { return std::fabs(v); }
  template <class I>
  static I integer(I v) {
    if constexpr (std::is_signed_v<I>) return v < 0 ? detail::wrapping_neg(v) : v;
    return v;
  }
};

struct Cos : UnaryOpBase<Cos> {
  static constexpr std::string_view NAME = "cos";
  static float f32(float v) { return std::cos(v); }
  static double f64(double v) { return std::cos(v); }
  template <class I>
  static I integer(I v) {
    return detail::int_through_f64(v, [](double x) { return std::cos(x); });
  }
};

// erff for F32; BF16, F16 and F8E4M3 widen exactly to f64, call erf and round
// once from f64 (F16 by the process's conversion route, see f16::from_f64).
struct Erf : UnaryOpBase<Erf> {
  static constexpr std::string_view NAME = "erf";
  static float f32(float v) { return erf_f32(v); }
  static double f64(double v) { return std::erf(v); }
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    return tessra_core::bf16::from_f64(std::erf(v.to_f64()));
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    return tessra_core::f16::from_f64(std::erf(v.to_f64()));
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 v) {
    return tessra_core::f8e4m3::from_f64(std::erf(v.to_f64()));
  }
  template <class I>
  static I integer(I) {
    return I{0};
  }
};

struct Exp : UnaryOpBase<Exp> {
  static constexpr std::string_view NAME = "exp";
  static float f32(float v) { return std::exp(v); }
  static double f64(double v) { return std::exp(v); }
  template <class I>
  static I integer(I v) {
    return detail::int_through_f64(v, [](double x) { return std::exp(x); });
  }
  static void f32_vec(std::span<const float> xs, std::span<float> ys) { detail::exp_f32_run(xs, ys); }
};

struct Log : UnaryOpBase<Log> {
  static constexpr std::string_view NAME = "log";
  static float f32(float v) { return std::log(v); }
  static double f64(double v) { return std::log(v); }
  template <class I>
  static I integer(I v) {
    return detail::int_through_f64(v, [](double x) { return std::log(x); });
  }
};

// A sign flip on every float type but F8E4M3, whose two NaN codes both give
// 0xFF (the NaN loses its sign when widened).
struct Neg : UnaryOpBase<Neg> {
  static constexpr std::string_view NAME = "neg";
  static float f32(float v) { return -v; }
  static double f64(double v) { return -v; }
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    return tessra_core::bf16::from_bits(static_cast<uint16_t>(v.bits ^ 0x8000u));
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    return tessra_core::f16::from_bits(static_cast<uint16_t>(v.bits ^ 0x8000u));
  }
  template <class I>
  static I integer(I v) {
    return detail::wrapping_neg(v);
  }
};

struct Sin : UnaryOpBase<Sin> {
  static constexpr std::string_view NAME = "sin";
  static float f32(float v) { return std::sin(v); }
  static double f64(double v) { return std::sin(v); }
  template <class I>
  static I integer(I v) {
    return detail::int_through_f64(v, [](double x) { return std::sin(x); });
  }
};

struct Sqr : UnaryOpBase<Sqr> {
  static constexpr std::string_view NAME = "sqr";
  static float f32(float v) { return v * v; }
  static double f64(double v) { return v * v; }
  template <class I>
  static I integer(I v) {
    return detail::wrapping_mul(v, v);
  }
};

struct Ceil : UnaryOpBase<Ceil> {
  static constexpr std::string_view NAME = "ceil";
  static float f32(float v) { return std::ceil(v); }
  static double f64(double v) { return std::ceil(v); }
  template <class I>
  static I integer(I v) {
    return v;
  }
};

// The tanh approximation 0.5 x (1 + tanh(sqrt(2/pi) x (1 + 0.044715 x x))),
// evaluated in a fixed order: h = x/2, s = x sqrt(2/pi), q = (x c) x,
// u = (q + 1) s, result (tanh(u) + 1) h. The narrow types run the same steps in
// their own arithmetic with their own constants.
struct Gelu : UnaryOpBase<Gelu> {
  static constexpr std::string_view NAME = "gelu";
  static float f32(float v) {
    constexpr float kSqrt2OverPi = 0.7978845608028654f;
    constexpr float kCubic = 0.044715f;
    const float h = v * 0.5f;
    const float s = v * kSqrt2OverPi;
    const float q = (v * kCubic) * v;
    const float p = q + 1.0f;
    const float u = p * s;
    const float t = std::tanh(u);
    return (t + 1.0f) * h;
  }
  static double f64(double v) {
    constexpr double kSqrt2OverPi = 0.7978845608028654;
    constexpr double kCubic = 0.044715;
    const double h = v * 0.5;
    const double s = v * kSqrt2OverPi;
    const double q = (v * kCubic) * v;
    const double p = q + 1.0;
    const double u = p * s;
    const double t = std::tanh(u);
    return (t + 1.0) * h;
  }
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    using T = tessra_core::bf16;
    return detail::gelu_narrow(v, T::from_bits(0x3F00), T::from_bits(0x3F4C),
                               T::from_bits(0x3D37), T::from_bits(0x3F80));
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    using T = tessra_core::f16;
    return detail::gelu_narrow(v, T::from_bits(0x3800), T::from_bits(0x3A62),
                               T::from_bits(0x29B9), T::from_bits(0x3C00));
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 v) {
    using T = tessra_core::f8e4m3;
    return detail::gelu_narrow(v, T::from_bits(0x30), T::from_bits(0x35), T::from_bits(0x13),
                               T::from_bits(0x38));
  }
  template <class I>
  static I integer(I) {
    return I{0};
  }
};

// x when x > 0, else +0. F32/F64 turn -0 and NaN into +0. BF16 and F16 decide
// on the bits: NaN gives +0, -0 and non-negative values are returned as they
// are. F8E4M3 is the type's maximum with +0 on the codes: NaN codes and -0 come
// back unchanged.
struct Relu : UnaryOpBase<Relu> {
  static constexpr std::string_view NAME = "relu";
  static float f32(float v) { return v > 0.0f ? v : 0.0f; }
  static double f64(double v) { return v > 0.0 ? v : 0.0; }
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    if ((v.bits & 0x7FFFu) > 0x7F80u) return tessra_core::bf16::from_bits(0);
    if ((v.bits & 0x8000u) == 0 || v.bits == 0x8000u) return v;
    return tessra_core::bf16::from_bits(0);
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    if ((v.bits & 0x7FFFu) > 0x7C00u) return tessra_core::f16::from_bits(0);
    if ((v.bits & 0x8000u) == 0 || v.bits == 0x8000u) return v;
    return tessra_core::f16::from_bits(0);
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 v) {
    if ((v.bits & 0x7Fu) == 0x7Fu || (v.bits & 0x80u) == 0 || v.bits == 0x80u) return v;
    return tessra_core::f8e4m3::from_bits(0);
  }
  template <class I>
  static I integer(I v) {
    return v > I{0} ? v : I{0};
  }
};

// (x > 0) - (x < 0): +1, -1 or +0; both zeros and every NaN give +0.
struct Sign : UnaryOpBase<Sign> {
  static constexpr std::string_view NAME = "sign";
  static float f32(float v) {
    return static_cast<float>(v > 0.0f) - static_cast<float>(v < 0.0f);
  }
  static double f64(double v) {
    return static_cast<double>(v > 0.0) - static_cast<double>(v < 0.0);
  }
  template <class I>
  static I integer(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) return I{-1};
    }
    return v > I{0} ? I{1} : I{0};
  }
};

// x / (1 + exp(-x)) in four steps: n = -x, e = exp(n), d = e + 1, x / d. The
// narrow types round every step to the element type.
struct Silu : UnaryOpBase<Silu> {
  static constexpr std::string_view NAME = "silu";
  static float f32(float v) {
    const float e = std::exp(-v);
    const float d = e + 1.0f;
    return v / d;
  }
  static void f32_vec(std::span<const float> xs, std::span<float> ys) { detail::silu_f32_run(xs, ys); }
  static double f64(double v) {
    const double e = std::exp(-v);
    const double d = e + 1.0;
    return v / d;
  }
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    using T = tessra_core::bf16;
    return detail::silu_narrow(v, T::from_bits(static_cast<uint16_t>(v.bits ^ 0x8000u)),
                               T::from_bits(0x3F80));
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    using T = tessra_core::f16;
    return detail::silu_narrow(v, T::from_bits(static_cast<uint16_t>(v.bits ^ 0x8000u)),
                               T::from_bits(0x3C00));
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 v) {
    return detail::silu_narrow(v, Neg::f8e4m3(v), tessra_core::f8e4m3::from_bits(0x38));
  }
  template <class I>
  static I integer(I) {
    return I{0};
  }
};

struct Sqrt : UnaryOpBase<Sqrt> {
  static constexpr std::string_view NAME = "sqrt";
  static float f32(float v) { return std::sqrt(v); }
  static double f64(double v) { return std::sqrt(v); }
  template <class I>
  static I integer(I v) {
    return detail::int_through_f64(v, [](double x) { return std::sqrt(x); });
  }
};

struct Tanh : UnaryOpBase<Tanh> {
  static constexpr std::string_view NAME = "tanh";
  static float f32(float v) { return std::tanh(v); }
  static double f64(double v) { return std::tanh(v); }
  template <class I>
  static I integer(I v) {
    return detail::int_through_f64(v, [](double x) { return std::tanh(x); });
  }
};

struct Floor : UnaryOpBase<Floor> {
  static constexpr std::string_view NAME = "floor";
  static float f32(float v) { return std::floor(v); }
  static double f64(double v) { return std::floor(v); }
  template <class I>
  static I integer(I v) {
    return v;
  }
};

struct Recip : UnaryOpBase<Recip> {
  static constexpr std::string_view NAME = "recip";
  static float f32(float v) { return 1.0f / v; }
  static double f64(double v) { return 1.0 / v; }
  template <class I>
  static I integer(I v) {
    return detail::int_div(I{1}, v);
  }
};

// Halfway cases away from zero.
struct Round : UnaryOpBase<Round> {
  static constexpr std::string_view NAME = "round";
  static float f32(float v) { return std::round(v); }
  static double f64(double v) { return std::round(v); }
  template <class I>
  static I integer(I v) {
    return v;
  }
};

// The exact form 0.5 x (1 + erf(x / sqrt 2)), as x ((erf(x k) + 1) / 2) with k
// the multiplier 1/sqrt 2. BF16 and F16 run the f64 steps and round once;
// F8E4M3 runs the f32 steps and rounds once.
struct GeluErf : UnaryOpBase<GeluErf> {
  static constexpr std::string_view NAME = "gelu_erf";
  static float f32(float v) {
    constexpr float kInvSqrt2 = 0.7071067811865476f;
    const float y = erf_f32(v * kInvSqrt2);
    return v * ((y + 1.0f) * 0.5f);
  }
  static double f64(double v) {
    constexpr double kInvSqrt2 = 0.7071067811865476;
    const double y = std::erf(v * kInvSqrt2);
    return v * ((y + 1.0) * 0.5);
  }
  static tessra_core::bf16 bf16(tessra_core::bf16 v) {
    return tessra_core::bf16::from_f64(f64(v.to_f64()));
  }
  static tessra_core::f16 f16(tessra_core::f16 v) {
    return tessra_core::f16::from_f64(f64(v.to_f64()));
  }
  template <class I>
  static I integer(I) {
    return I{0};
  }
};

// Common members of the binary descriptors. D supplies
//   static float f32(float, float); static double f64(double, double);
//   template <class I> static I integer(I, I);
// and may replace any member below by declaring its own.
template <class D>
struct BinaryOpBase {
  static tessra_core::bf16 bf16(tessra_core::bf16 a, tessra_core::bf16 b) {
    return tessra_core::bf16::from_f32(D::f32(a.to_f32(), b.to_f32()));
  }
  static tessra_core::f16 f16(tessra_core::f16 a, tessra_core::f16 b) {
    return tessra_core::f16::from_f32(D::f32(a.to_f32(), b.to_f32()));
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 a, tessra_core::f8e4m3 b) {
    return tessra_core::f8e4m3::from_f32(D::f32(a.to_f32(), b.to_f32()));
  }
  static uint8_t u8(uint8_t a, uint8_t b) { return D::integer(a, b); }
  static uint32_t u32(uint32_t a, uint32_t b) { return D::integer(a, b); }
  static int16_t i16(int16_t a, int16_t b) { return D::integer(a, b); }
  static int32_t i32(int32_t a, int32_t b) { return D::integer(a, b); }
  static int64_t i64(int64_t a, int64_t b) { return D::integer(a, b); }

  // out[i] = op(lhs[i], rhs[i]) for every i below the shortest length.
  static void u8_vec(std::span<const uint8_t> l, std::span<const uint8_t> r, std::span<uint8_t> o) {
    zip(l, r, o, [](uint8_t a, uint8_t b) { return D::u8(a, b); });
  }
  static void u32_vec(std::span<const uint32_t> l, std::span<const uint32_t> r,
                      std::span<uint32_t> o) {
    zip(l, r, o, [](uint32_t a, uint32_t b) { return D::u32(a, b); });
  }
  static void i16_vec(std::span<const int16_t> l, std::span<const int16_t> r, std::span<int16_t> o) {
    zip(l, r, o, [](int16_t a, int16_t b) { return D::i16(a, b); });
  }
  static void i32_vec(std::span<const int32_t> l, std::span<const int32_t> r, std::span<int32_t> o) {
    zip(l, r, o, [](int32_t a, int32_t b) { return D::i32(a, b); });
  }
  static void i64_vec(std::span<const int64_t> l, std::span<const int64_t> r, std::span<int64_t> o) {
    zip(l, r, o, [](int64_t a, int64_t b) { return D::i64(a, b); });
  }
  static void bf16_vec(std::span<const tessra_core::bf16> l, std::span<const tessra_core::bf16> r,
                       std::span<tessra_core::bf16> o) {
    zip(l, r, o, [](tessra_core::bf16 a, tessra_core::bf16 b) { return D::bf16(a, b); });
  }
  static void f16_vec(std::span<const tessra_core::f16> l, std::span<const tessra_core::f16> r,
                      std::span<tessra_core::f16> o) {
    zip(l, r, o, [](tessra_core::f16 a, tessra_core::f16 b) { return D::f16(a, b); });
  }
  static void f32_vec(std::span<const float> l, std::span<const float> r, std::span<float> o) {
    zip(l, r, o, [](float a, float b) { return D::f32(a, b); });
  }
  static void f64_vec(std::span<const double> l, std::span<const double> r, std::span<double> o) {
    zip(l, r, o, [](double a, double b) { return D::f64(a, b); });
  }

  // out[i] = op(lhs[i], rhs) for every i below the shorter length.
  static void u8_scalar_vec(std::span<const uint8_t> l, uint8_t r, std::span<uint8_t> o) {
    with_rhs(l, r, o, [](uint8_t a, uint8_t b) { return D::u8(a, b); });
  }
  static void u32_scalar_vec(std::span<const uint32_t> l, uint32_t r, std::span<uint32_t> o) {
    with_rhs(l, r, o, [](uint32_t a, uint32_t b) { return D::u32(a, b); });
  }
  static void i16_scalar_vec(std::span<const int16_t> l, int16_t r, std::span<int16_t> o) {
    with_rhs(l, r, o, [](int16_t a, int16_t b) { return D::i16(a, b); });
  }
  static void i32_scalar_vec(std::span<const int32_t> l, int32_t r, std::span<int32_t> o) {
    with_rhs(l, r, o, [](int32_t a, int32_t b) { return D::i32(a, b); });
  }
  static void i64_scalar_vec(std::span<const int64_t> l, int64_t r, std::span<int64_t> o) {
    with_rhs(l, r, o, [](int64_t a, int64_t b) { return D::i64(a, b); });
  }
  static void bf16_scalar_vec(std::span<const tessra_core::bf16> l, tessra_core::bf16 r,
                              std::span<tessra_core::bf16> o) {
    with_rhs(l, r, o, [](tessra_core::bf16 a, tessra_core::bf16 b) { return D::bf16(a, b); });
  }
  static void f16_scalar_vec(std::span<const tessra_core::f16> l, tessra_core::f16 r,
                             std::span<tessra_core::f16> o) {
    with_rhs(l, r, o, [](tessra_core::f16 a, tessra_core::f16 b) { return D::f16(a, b); });
  }
  static void f32_scalar_vec(std::span<const float> l, float r, std::span<float> o) {
    with_rhs(l, r, o, [](float a, float b) { return D::f32(a, b); });
  }
  static void f64_scalar_vec(std::span<const double> l, double r, std::span<double> o) {
    with_rhs(l, r, o, [](double a, double b) { return D::f64(a, b); });
  }

 private:
  template <class T, class F>
  static void zip(std::span<const T> l, std::span<const T> r, std::span<T> o, F f) {
    const std::size_t n = std::min({l.size(), r.size(), o.size()});
    for (std::size_t i = 0; i < n; ++i) o[i] = f(l[i], r[i]);
  }
  template <class T, class F>
  static void with_rhs(std::span<const T> l, T r, std::span<T> o, F f) {
    const std::size_t n = std::min(l.size(), o.size());
    for (std::size_t i = 0; i < n; ++i) o[i] = f(l[i], r);
  }
};

// ---- Binary descriptors ----

// The half-precision runs go to the vector primitives (vec_kernels.h) when
// the process chose accelerated ones; they give the bits of the element rule.
// A repeated left value never does (it runs through the scalar function).
struct Add : BinaryOpBase<Add> {
  static constexpr std::string_view NAME = "add";
  static float f32(float a, float b) { return a + b; }
  static double f64(double a, double b) { return a + b; }
  template <class I>
  static I integer(I a, I b) {
    return detail::wrapping_add(a, b);
  }
  static void bf16_vec(std::span<const tessra_core::bf16> l, std::span<const tessra_core::bf16> r,
                       std::span<tessra_core::bf16> o) {
    const VecKernels& k = vec_kernels();
    if (k.accelerated) {
      k.add_bf16(l.data(), r.data(), o.data(), std::min({l.size(), r.size(), o.size()}));
    } else {
      BinaryOpBase<Add>::bf16_vec(l, r, o);
    }
  }
  static void f16_vec(std::span<const tessra_core::f16> l, std::span<const tessra_core::f16> r,
                      std::span<tessra_core::f16> o) {
    const VecKernels& k = vec_kernels();
    if (k.accelerated) {
      k.add_f16(l.data(), r.data(), o.data(), std::min({l.size(), r.size(), o.size()}));
    } else {
      BinaryOpBase<Add>::f16_vec(l, r, o);
    }
  }
  static void bf16_scalar_vec(std::span<const tessra_core::bf16> l, tessra_core::bf16 r,
                              std::span<tessra_core::bf16> o) {
    const VecKernels& k = vec_kernels();
    if (k.accelerated) {
      k.scalar_add_bf16(r, l.data(), o.data(), std::min(l.size(), o.size()));
    } else {
      BinaryOpBase<Add>::bf16_scalar_vec(l, r, o);
    }
  }
  static void f16_scalar_vec(std::span<const tessra_core::f16> l, tessra_core::f16 r,
                             std::span<tessra_core::f16> o) {
    const VecKernels& k = vec_kernels();
    if (k.accelerated) {
      k.scalar_add_f16(r, l.data(), o.data(), std::min(l.size(), o.size()));
    } else {
      BinaryOpBase<Add>::f16_scalar_vec(l, r, o);
    }
  }
};

struct Sub : BinaryOpBase<Sub> {
  static constexpr std::string_view NAME = "sub";
  static float f32(float a, float b) { return a - b; }
  static double f64(double a, double b) { return a - b; }
  template <class I>
  static I integer(I a, I b) {
    return detail::wrapping_sub(a, b);
  }
};

struct Mul : BinaryOpBase<Mul> {
  static constexpr std::string_view NAME = "mul";
  static float f32(float a, float b) { return a * b; }
  static double f64(double a, double b) { return a * b; }
  template <class I>
  static I integer(I a, I b) {
    return detail::wrapping_mul(a, b);
  }
};

struct Div : BinaryOpBase<Div> {
  static constexpr std::string_view NAME = "div";
  static float f32(float a, float b) { return a / b; }
  static double f64(double a, double b) { return a / b; }
  template <class I>
  static I integer(I a, I b) {
    return detail::int_div(a, b);
  }
};

namespace detail {

// The numeric order of the 16- and 8-bit float encodings, decided on the bit
// patterns without widening. kMaxNonNan is the largest magnitude (pattern
// without its sign bit) that is not a NaN: the infinity 0x7F80 of BF16 and
// 0x7C00 of F16, the largest finite 0x7E of F8E4M3. A comparison with a NaN is
// false, and the two zeros are equal.
template <class Bits, unsigned kSignBit, unsigned kMaxNonNan>
struct PatternOrder {
  static constexpr bool is_nan(Bits x) { return (x & ~kSignBit & 0xFFFFu) > kMaxNonNan; }
  // A signed key in the order of the values: the magnitude, negated for a set
  // sign bit (so -0 and +0 share the key 0). Meaningful for non-NaN patterns.
  static constexpr int32_t key(Bits x) {
    const int32_t mag = static_cast<int32_t>(x & ~kSignBit & 0xFFFFu);
    return (x & kSignBit) != 0 ? -mag : mag;
  }
  static constexpr bool less(Bits a, Bits b) {
    return !is_nan(a) && !is_nan(b) && key(a) < key(b);
  }
  static constexpr bool equal(Bits a, Bits b) {
    return !is_nan(a) && !is_nan(b) && key(a) == key(b);
  }
};

using Bf16Order = PatternOrder<uint16_t, 0x8000u, 0x7F80u>;
using F16Order = PatternOrder<uint16_t, 0x8000u, 0x7C00u>;
using F8E4M3Order = PatternOrder<uint8_t, 0x80u, 0x7Eu>;

}  // namespace detail

// Maximum and Minimum return, bit for bit, one of their two operands: the right
// one only when it is strictly greater (Maximum) or strictly less (Minimum)
// than the left one in the element order. Equal values, +0 against -0 and a
// NaN on either side therefore give the left operand unchanged (a NaN keeps
// its sign and payload). Integers compare by value with their signedness;
// F32/F64 by IEEE order (the comparison is the processor's max/min instruction
// with the left operand as its second source); BF16, F16 and F8E4M3 by their
// encodings (detail::PatternOrder), never through a conversion.
struct Maximum : BinaryOpBase<Maximum> {
  static constexpr std::string_view NAME = "maximum";
  static float f32(float a, float b) { return a < b ? b : a; }
  static double f64(double a, double b) { return a < b ? b : a; }
  template <class I>
  static I integer(I a, I b) {
    return a < b ? b : a;
  }
  static tessra_core::bf16 bf16(tessra_core::bf16 a, tessra_core::bf16 b) {
    return detail::Bf16Order::less(a.bits, b.bits) ? b : a;
  }
  static tessra_core::f16 f16(tessra_core::f16 a, tessra_core::f16 b) {
    return detail::F16Order::less(a.bits, b.bits) ? b : a;
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 a, tessra_core::f8e4m3 b) {
    return detail::F8E4M3Order::less(a.bits, b.bits) ? b : a;
  }
};

struct Minimum : BinaryOpBase<Minimum> {
  static constexpr std::string_view NAME = "minimum";
  static float f32(float a, float b) { return b < a ? b : a; }
  static double f64(double a, double b) { return b < a ? b : a; }
  template <class I>
  static I integer(I a, I b) {
    return b < a ? b : a;
  }
  static tessra_core::bf16 bf16(tessra_core::bf16 a, tessra_core::bf16 b) {
    return detail::Bf16Order::less(b.bits, a.bits) ? b : a;
  }
  static tessra_core::f16 f16(tessra_core::f16 a, tessra_core::f16 b) {
    return detail::F16Order::less(b.bits, a.bits) ? b : a;
  }
  static tessra_core::f8e4m3 f8e4m3(tessra_core::f8e4m3 a, tessra_core::f8e4m3 b) {
    return detail::F8E4M3Order::less(b.bits, a.bits) ? b : a;
  }
};

// ---- Generic access by element type ----

// Op's scalar function for element type T (T one of the ten representations).
template <class Op, class T>
T unary_scalar(T v) {
  if constexpr (std::is_same_v<T, uint8_t>) return Op::u8(v);
  else if constexpr (std::is_same_v<T, uint32_t>) return Op::u32(v);
  else if constexpr (std::is_same_v<T, int16_t>) return Op::i16(v);
  else if constexpr (std::is_same_v<T, int32_t>) return Op::i32(v);
  else if constexpr (std::is_same_v<T, int64_t>) return Op::i64(v);
  else if constexpr (std::is_same_v<T, bf16>) return Op::bf16(v);
  else if constexpr (std::is_same_v<T, f16>) return Op::f16(v);
  else if constexpr (std::is_same_v<T, float>) return Op::f32(v);
  else if constexpr (std::is_same_v<T, double>) return Op::f64(v);
  else if constexpr (std::is_same_v<T, f8e4m3>) return Op::f8e4m3(v);
  else static_assert(sizeof(T) == 0, "not an element representation");
}

// Op's slice function for a float element type (bf16, f16, float, double).
template <class Op, class T>
void unary_vec(std::span<const T> xs, std::span<T> ys) {
  if constexpr (std::is_same_v<T, bf16>) Op::bf16_vec(xs, ys);
  else if constexpr (std::is_same_v<T, f16>) Op::f16_vec(xs, ys);
  else if constexpr (std::is_same_v<T, float>) Op::f32_vec(xs, ys);
  else if constexpr (std::is_same_v<T, double>) Op::f64_vec(xs, ys);
  else static_assert(sizeof(T) == 0, "unary slice functions exist for the float types only");
}

template <class Op, class T>
T binary_scalar(T a, T b) {
  if constexpr (std::is_same_v<T, uint8_t>) return Op::u8(a, b);
  else if constexpr (std::is_same_v<T, uint32_t>) return Op::u32(a, b);
  else if constexpr (std::is_same_v<T, int16_t>) return Op::i16(a, b);
  else if constexpr (std::is_same_v<T, int32_t>) return Op::i32(a, b);
  else if constexpr (std::is_same_v<T, int64_t>) return Op::i64(a, b);
  else if constexpr (std::is_same_v<T, bf16>) return Op::bf16(a, b);
  else if constexpr (std::is_same_v<T, f16>) return Op::f16(a, b);
  else if constexpr (std::is_same_v<T, float>) return Op::f32(a, b);
  else if constexpr (std::is_same_v<T, double>) return Op::f64(a, b);
  else if constexpr (std::is_same_v<T, f8e4m3>) return Op::f8e4m3(a, b);
  else static_assert(sizeof(T) == 0, "not an element representation");
}

// Op's slice function for every type but f8e4m3.
template <class Op, class T>
void binary_vec(std::span<const T> l, std::span<const T> r, std::span<T> o) {
  if constexpr (std::is_same_v<T, uint8_t>) Op::u8_vec(l, r, o);
  else if constexpr (std::is_same_v<T, uint32_t>) Op::u32_vec(l, r, o);
  else if constexpr (std::is_same_v<T, int16_t>) Op::i16_vec(l, r, o);
  else if constexpr (std::is_same_v<T, int32_t>) Op::i32_vec(l, r, o);
  else if constexpr (std::is_same_v<T, int64_t>) Op::i64_vec(l, r, o);
  else if constexpr (std::is_same_v<T, bf16>) Op::bf16_vec(l, r, o);
  else if constexpr (std::is_same_v<T, f16>) Op::f16_vec(l, r, o);
  else if constexpr (std::is_same_v<T, float>) Op::f32_vec(l, r, o);
  else if constexpr (std::is_same_v<T, double>) Op::f64_vec(l, r, o);
  else static_assert(sizeof(T) == 0, "no binary slice function for this type");
}

// Op's slice-with-scalar function (scalar on the right) for every type but f8e4m3.
template <class Op, class T>
void binary_scalar_vec(std::span<const T> l, T r, std::span<T> o) {
  if constexpr (std::is_same_v<T, uint8_t>) Op::u8_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, uint32_t>) Op::u32_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, int16_t>) Op::i16_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, int32_t>) Op::i32_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, int64_t>) Op::i64_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, bf16>) Op::bf16_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, f16>) Op::f16_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, float>) Op::f32_scalar_vec(l, r, o);
  else if constexpr (std::is_same_v<T, double>) Op::f64_scalar_vec(l, r, o);
  else static_assert(sizeof(T) == 0, "no binary slice-with-scalar function for this type");
}

}  // namespace tessra_core
