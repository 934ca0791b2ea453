// One typed value of a computable element type (`Scalar`), and the
// per-element-type interface `WithDType` through which generic code names its
// element type and converts values from f64.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"

namespace tessra_core {

// Specialised for the ten element representations, one per computable DType:
//   uint8_t, uint32_t, int16_t, int32_t, int64_t, bf16, f16, float, double, f8e4m3.
// Each specialisation has
//   static constexpr DType ELEMENT_TYPE;
//   static T from_f64(double);      // never fails; out-of-range and NaN as documented
//   static Scalar make_scalar(T);   // the Scalar variant of the same type
template <class T>
struct WithDType;

template <class T>
concept WithDTypeType = requires {
  { WithDType<T>::ELEMENT_TYPE } -> std::convertible_to<DType>;
};

// A tagged single value: one variant per computable DType, in DType order, so
// the variant index is the DType value. Plain value; copy freely.
class Scalar {
 public:
  using Value = std::variant<uint8_t, uint32_t, int16_t, int32_t, int64_t, bf16, f16, float, double,
                             f8e4m3>;

  template <WithDTypeType T>
  constexpr explicit Scalar(T v) : value_(std::in_place_type<T>, v) {}

  // The value one of `dtype`: 1 for the integers, 1.0 for F32/F64 and the bit
  // patterns 0x3F80 (BF16), 0x3C00 (F16), 0x38 (F8E4M3). A storage-only type
  // has no such value: Message "Cannot create one scalar for dummy type {}"
  // (an internal error; callers allocate first, which already refuses them).
  [[nodiscard]] static Result<Scalar> one(DType dtype);

  constexpr DType dtype() const { return static_cast<DType>(value_.index()); }
  constexpr const Value& value() const { return value_; }

  // The value when the scalar holds a T, else nullptr.
  template <WithDTypeType T>
  constexpr const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  template <class F>
  constexpr decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }

 private:
  Value value_;
};

// Debug text: the variant name and the value's own debug text in parentheses,
// e.g. F32(1.0), U8(3), BF16(0.5). Floats print in their shortest round-trip
// form with at least one fractional digit (1.0, 0.1), in exponent form below
// 1e-4 or from 1e16 on (1e-5, 1.5e16), and as NaN, inf, -inf; the 16- and
// 8-bit floats print like their f32 value.
std::string to_string(const Scalar& s);

// The representation of a computable DType: dtype_t<DType::F32> is float.
template <DType D>
  requires(!is_storage_only(D))
using dtype_t = std::variant_alternative_t<static_cast<std::size_t>(D), Scalar::Value>;

namespace detail {

// f64 -> integer: truncate toward zero, clamp to I's range, NaN gives 0.
// Infinities clamp like any other out-of-range value.
template <class I>
constexpr I f64_to_int_saturating(double v) {
  using L = std::numeric_limits<I>;
  constexpr double lo = static_cast<double>(L::min());  // 0 or -2^(bits-1): exact
  // 2^digits: the first value above the range (2^63 for I64, 2^32 for U32).
  constexpr double hi_excl = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (v != v) return 0;
  if (v >= hi_excl) return L::max();
  if (v <= lo) return L::min();
  return static_cast<I>(v);
}

template <class T, DType D>
struct WithDTypeBase {
  using type = T;
  static constexpr DType ELEMENT_TYPE = D;
  static constexpr Scalar make_scalar(T v) { return Scalar(v); }
};

}  // namespace detail

template <>
struct WithDType<uint8_t> : detail::WithDTypeBase<uint8_t, DType::U8> {
  static constexpr uint8_t from_f64(double v) { return detail::f64_to_int_saturating<uint8_t>(v); }
};
template <>
struct WithDType<uint32_t> : detail::WithDTypeBase<uint32_t, DType::U32> {
  static constexpr uint32_t from_f64(double v) {
    return detail::f64_to_int_saturating<uint32_t>(v);
  }
};
template <>
struct WithDType<int16_t> : detail::WithDTypeBase<int16_t, DType::I16> {
  static constexpr int16_t from_f64(double v) { return detail::f64_to_int_saturating<int16_t>(v); }
};
template <>
struct WithDType<int32_t> : detail::WithDTypeBase<int32_t, DType::I32> {
  static constexpr int32_t from_f64(double v) { return detail::f64_to_int_saturating<int32_t>(v); }
};
template <>
struct WithDType<int64_t> : detail::WithDTypeBase<int64_t, DType::I64> {
  static constexpr int64_t from_f64(double v) { return detail::f64_to_int_saturating<int64_t>(v); }
};
// BF16: rounds on the upper word of the f64 (see bf16::from_f64).
template <>
struct WithDType<bf16> : detail::WithDTypeBase<bf16, DType::BF16> {
  static constexpr bf16 from_f64(double v) { return bf16::from_f64(v); }
};
// F16: through f32 where the processor has F16C, else on the upper word.
template <>
struct WithDType<f16> : detail::WithDTypeBase<f16, DType::F16> {
  static f16 from_f64(double v) { return f16::from_f64(v); }
};
// F32: round to nearest, ties to even.
template <>
struct WithDType<float> : detail::WithDTypeBase<float, DType::F32> {
  static constexpr float from_f64(double v) { return static_cast<float>(v); }
};
template <>
struct WithDType<double> : detail::WithDTypeBase<double, DType::F64> {
  static constexpr double from_f64(double v) { return v; }
};
// F8E4M3: round to nearest even, saturating at +-448.
template <>
struct WithDType<f8e4m3> : detail::WithDTypeBase<f8e4m3, DType::F8E4M3> {
  static constexpr f8e4m3 from_f64(double v) { return f8e4m3::from_f64(v); }
};

static_assert(WithDType<dtype_t<DType::U8>>::ELEMENT_TYPE == DType::U8);
static_assert(WithDType<dtype_t<DType::U32>>::ELEMENT_TYPE == DType::U32);
static_assert(WithDType<dtype_t<DType::I16>>::ELEMENT_TYPE == DType::I16);
static_assert(WithDType<dtype_t<DType::I32>>::ELEMENT_TYPE == DType::I32);
static_assert(WithDType<dtype_t<DType::I64>>::ELEMENT_TYPE == DType::I64);
static_assert(WithDType<dtype_t<DType::BF16>>::ELEMENT_TYPE == DType::BF16);
static_assert(WithDType<dtype_t<DType::F16>>::ELEMENT_TYPE == DType::F16);
static_assert(WithDType<dtype_t<DType::F32>>::ELEMENT_TYPE == DType::F32);
static_assert(WithDType<dtype_t<DType::F64>>::ELEMENT_TYPE == DType::F64);
static_assert(WithDType<dtype_t<DType::F8E4M3>>::ELEMENT_TYPE == DType::F8E4M3);
static_assert(std::variant_size_v<Scalar::Value> == kComputableDTypeCount);

}  // namespace tessra_core
