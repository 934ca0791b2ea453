// CpuStorage::unary_impl and CpuStorage::binary_impl: for one operation and the
// storage's element type, pick the driver that runs (a serial scalar map, a
// serial vectorised map, or a vectorised map that splits large contiguous work
// over the barrier pool). One switch on the variant per call.
//
// The templates live here and are instantiated by elementwise_unary.cpp and
// elementwise_binary.cpp: every operation over every element type is a lot of
// code, and one file holding all of it would dominate the build.

#pragma once

#include <atomic>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "cpu/op.h"

namespace tessra_core {

// Private to those two files, which are the only includers; kept
// with internal linkage so each operation's code is optimised as before.
namespace {

// What a unary operation does on an integer element type.
enum class IntRoute : uint8_t {
  Scalar,   // unary_map with the operation's scalar function
  Copy,     // unary_map with the identity
  Zeros,    // unary_map giving 0 for every element
  Refused,  // UnsupportedDTypeForOp {dtype, "unary"}
};

struct IntRoutes {
  IntRoute unsigned_types;  // U8, U32
  IntRoute signed_types;    // I16, I32, I64
};

// Exp, Log, Sin, Cos, Tanh, Neg, Sqr, Sqrt, Recip have no integer form.
template <class Op>
inline constexpr IntRoutes kIntRoutes{IntRoute::Refused, IntRoute::Refused};
template <>
inline constexpr IntRoutes kIntRoutes<Abs>{IntRoute::Copy, IntRoute::Scalar};
template <>
inline constexpr IntRoutes kIntRoutes<Relu>{IntRoute::Copy, IntRoute::Scalar};
template <>
inline constexpr IntRoutes kIntRoutes<Ceil>{IntRoute::Copy, IntRoute::Copy};
template <>
inline constexpr IntRoutes kIntRoutes<Floor>{IntRoute::Copy, IntRoute::Copy};
template <>
inline constexpr IntRoutes kIntRoutes<Round>{IntRoute::Copy, IntRoute::Copy};
template <>
inline constexpr IntRoutes kIntRoutes<Sign>{IntRoute::Scalar, IntRoute::Scalar};
template <>
inline constexpr IntRoutes kIntRoutes<Erf>{IntRoute::Zeros, IntRoute::Zeros};
template <>
inline constexpr IntRoutes kIntRoutes<Gelu>{IntRoute::Zeros, IntRoute::Zeros};
template <>
inline constexpr IntRoutes kIntRoutes<GeluErf>{IntRoute::Zeros, IntRoute::Zeros};
template <>
inline constexpr IntRoutes kIntRoutes<Silu>{IntRoute::Zeros, IntRoute::Zeros};

template <class T>
inline constexpr bool kIsVecFloat = std::is_same_v<T, bf16> || std::is_same_v<T, f16> ||
                                    std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class Op, class T>
Result<CpuStorage> unary_typed(std::span<const T> vs, const Layout& layout) {
  if constexpr (kIsVecFloat<T>) {
    return CpuStorage::from_vec<T>(unary_map_vec_par(
        vs, layout, [](T v) { return unary_scalar<Op>(v); },
        [](std::span<const T> xs, std::span<T> ys) { unary_vec<Op>(xs, ys); }));
  } else if constexpr (std::is_same_v<T, f8e4m3>) {
    return CpuStorage::from_vec<T>(unary_map(vs, layout, [](T v) { return Op::f8e4m3(v); }));
  } else {
    constexpr IntRoutes routes = kIntRoutes<Op>;
    const IntRoute route = std::is_signed_v<T> ? routes.signed_types : routes.unsigned_types;
    switch (route) {
      case IntRoute::Scalar:
        return CpuStorage::from_vec<T>(
            unary_map(vs, layout, [](T v) { return unary_scalar<Op>(v); }));
      case IntRoute::Copy:
        return CpuStorage::from_vec<T>(unary_map(vs, layout, [](T v) { return v; }));
      case IntRoute::Zeros:
        return CpuStorage::from_vec<T>(unary_map(vs, layout, [](T) { return T{0}; }));
      case IntRoute::Refused:
        break;
    }
    return tl::unexpected(Error::unsupported_dtype_for_op(WithDType<T>::ELEMENT_TYPE, "unary"));
  }
}

// Integer division has no value for a zero divisor or for the signed minimum
// divided by -1. The element rule of the checked walk writes a placeholder
// there and raises a flag (on whichever thread ran the element); the call
// then fails with the case met first in row-major order, and the partly
// meaningless buffer is dropped.
enum : uint8_t { kDivOk = 0, kDivByZero = 1, kDivOverflow = 2 };

template <class T>
uint8_t int_div_fault(T a, T b) {
  if (b == T{0}) return kDivByZero;
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == T{-1}) return kDivOverflow;
  }
  return kDivOk;
}

template <class T>
Result<Vec<T>> int_div_checked(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                               std::span<const T> rhs) {
  std::atomic<bool> faulted{false};
  const auto f = [&faulted](T a, T b) -> T {
    if (int_div_fault(a, b) != kDivOk) {
      faulted.store(true, std::memory_order_relaxed);
      return T{0};
    }
    return static_cast<T>(a / b);
  };
  const auto f_vec = [&f](std::span<const T> l, std::span<const T> r, std::span<T> o) {
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = f(l[i], r[i]);
  };
  const auto f_scalar_vec = [&f](std::span<const T> l, T r, std::span<T> o) {
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = f(l[i], r);
  };
  Vec<T> out = std::is_same_v<T, uint8_t>
                   ? binary_map_vec(lhs_l, rhs_l, lhs, rhs, f, f_vec, f_scalar_vec)
                   : binary_map_vec_par(lhs_l, rhs_l, lhs, rhs, f, f_vec, f_scalar_vec);
  if (!faulted.load(std::memory_order_relaxed)) return out;
  // Rare path: find the first offending element in output order.
  const Vec<uint8_t> faults = binary_map(lhs_l, rhs_l, lhs, rhs, int_div_fault<T>);
  for (uint8_t fault : faults) {
    if (fault == kDivByZero) return tl::unexpected(Error::msg("attempt to divide by zero"));
    if (fault == kDivOverflow) return tl::unexpected(Error::msg("attempt to divide with overflow"));
  }
  throw Panic("int_div_checked: a division fault was flagged but not found");
}

template <class Op, class T>
Result<Vec<T>> binary_typed(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                            std::span<const T> rhs) {
  if constexpr (std::is_same_v<Op, Div> && std::is_integral_v<T>) {
    return int_div_checked(lhs_l, rhs_l, lhs, rhs);
  }
  const auto f = [](T a, T b) { return binary_scalar<Op>(a, b); };
  if constexpr (std::is_same_v<T, f8e4m3>) {
    return binary_map(lhs_l, rhs_l, lhs, rhs, f);
  } else {
    const auto f_vec = [](std::span<const T> l, std::span<const T> r, std::span<T> o) {
      binary_vec<Op>(l, r, o);
    };
    const auto f_scalar_vec = [](std::span<const T> l, T r, std::span<T> o) {
      binary_scalar_vec<Op>(l, r, o);
    };
    if constexpr (std::is_same_v<T, uint8_t>) {
      return binary_map_vec(lhs_l, rhs_l, lhs, rhs, f, f_vec, f_scalar_vec);
    } else {
      return binary_map_vec_par(lhs_l, rhs_l, lhs, rhs, f, f_vec, f_scalar_vec);
    }
  }
}

// The output's size is checked before any driver runs, and a refused
// allocation becomes the same error instead of leaving the library as an
// exception.
Error too_large(const Shape& shape, std::string_view op) {
  return Error::msg(std::string(op) + ": shape " + to_string(shape) + " is too large to allocate");
}

}  // namespace

template <class Op>
Result<CpuStorage> CpuStorage::unary_impl(const Layout& layout) const {
  return visit_computable(
      *this,
      [&](const auto& vec) -> Result<CpuStorage> {
        using T = detail::vec_elem_t<decltype(vec)>;
        TRY(checked_elem_count(layout.shape(), sizeof(T), Op::NAME));
        try {
          return unary_typed<Op, T>(std::span<const T>(vec.data(), vec.size()), layout);
        } catch (const std::bad_alloc&) {
          return tl::unexpected(too_large(layout.shape(), Op::NAME));
        }
      },
      [](DType d) -> Result<CpuStorage> {
        return tl::unexpected(Error::unsupported_dtype_for_op(d, "unary"));
      });
}

template <class Op>
Result<CpuStorage> CpuStorage::binary_impl(const CpuStorage& rhs, const Layout& lhs_l,
                                           const Layout& rhs_l) const {
  const auto mismatch = [&]() -> Result<CpuStorage> {
    return tl::unexpected(Error::binary_dtype_mismatch(dtype(), rhs.dtype(), std::string(Op::NAME)));
  };
  if (dtype() != rhs.dtype()) return mismatch();
  return visit_computable(
      *this,
      [&](const auto& lv) -> Result<CpuStorage> {
        using T = detail::vec_elem_t<decltype(lv)>;
        const Vec<T>& rv = *rhs.get_if<T>();
        TRY(checked_elem_count(lhs_l.shape(), sizeof(T), Op::NAME));
        try {
          return CpuStorage::from_vec<T>(TRY(binary_typed<Op, T>(
              lhs_l, rhs_l, std::span<const T>(lv.data(), lv.size()),
              std::span<const T>(rv.data(), rv.size()))));
        } catch (const std::bad_alloc&) {
          return tl::unexpected(too_large(lhs_l.shape(), Op::NAME));
        }
      },
      [&](DType) { return mismatch(); });
}

}  // namespace tessra_core
