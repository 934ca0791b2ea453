// CpuStorage::affine, elu and powf: maps with fixed f64 parameters.
//
// Each parameter is converted once per call to the element type T by the
// f64 -> T rule of to_dtype (WithDType<T>::from_f64: integers truncate and
// saturate, NaN gives 0; F32 rounds; BF16 / F16 / F8E4M3 follow half.h), and
// every step of the formula is computed in T's arithmetic: wrapping for the
// integers, one IEEE operation for F32 and F64 (product and sum are never
// fused), and for BF16, F16 and F8E4M3 the f32 operation on the exact
// widening, rounded back to the type after each step. The exponential and the
// power use expf / powf for every float type but F64, which uses exp / pow.
//
// The walks are the serial unary_map driver; the contiguous F32 and F64
// affine loop is written with vector types so that it runs several elements
// per instruction without relying on the optimisation level.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "cpu/op.h"
#include "tessra_core/scalar.h"

namespace tessra_core {

namespace {

template <class T>
inline constexpr bool kIsNarrowFloat =
    std::is_same_v<T, bf16> || std::is_same_v<T, f16> || std::is_same_v<T, f8e4m3>;
template <class T>
inline constexpr bool kIsFloat =
    kIsNarrowFloat<T> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// y[i] = x[i] * m + a for a contiguous run, two separately rounded IEEE
// operations per element. Four (F32) or two (F64) lanes per 16-byte step.
template <class T>
void affine_run(const T* x, T* y, std::size_t n, T m, T a) {
  typedef T V __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
  V mv, av;
  for (std::size_t l = 0; l < kLanes; ++l) {
    mv[l] = m;
    av[l] = a;
  }
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    V v0, v1;
    std::memcpy(&v0, x + i, sizeof(V));
    std::memcpy(&v1, x + i + kLanes, sizeof(V));
    v0 = v0 * mv;
    v1 = v1 * mv;
    v0 = v0 + av;
    v1 = v1 + av;
    std::memcpy(y + i, &v0, sizeof(V));
    std::memcpy(y + i + kLanes, &v1, sizeof(V));
  }
  for (; i < n; ++i) {
    const T p = x[i] * m;
    y[i] = p + a;
  }
}

template <class T>
Vec<T> affine_wide_float(std::span<const T> vs, const Layout& layout, T m, T a) {
  StridedBlocks blocks = layout.strided_blocks();
  if (const auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    detail::check_layout("affine", layout, vs.size());
    Vec<T> out(b->len);
    affine_run(vs.data() + b->start_offset, out.data(), b->len, m, a);
    return out;
  }
  return unary_map(vs, layout, [m, a](T x) {
    const T p = x * m;
    return p + a;
  });
}

struct Affine : Map1<Affine> {
  static constexpr std::string_view NAME = "affine";

  Affine(double mul, double add) : mul(mul), add(add) {}

  template <class T>
  Result<Vec<T>> f(std::span<const T> vs, const Layout& layout) const {
    const T m = WithDType<T>::from_f64(mul);
    const T a = WithDType<T>::from_f64(add);
    if constexpr (std::is_integral_v<T>) {
      return unary_map(vs, layout,
                       [m, a](T x) { return detail::wrapping_add(detail::wrapping_mul(x, m), a); });
    } else if constexpr (kIsNarrowFloat<T>) {
      const float mf = m.to_f32();
      const float af = a.to_f32();
      return unary_map(vs, layout, [mf, af](T x) {
        const T p = T::from_f32(x.to_f32() * mf);
        return T::from_f32(p.to_f32() + af);
      });
    } else {
      return affine_wide_float(vs, layout, m, a);
    }
  }

  double mul;
  double add;
};

// The elu of one element, alpha already in the element type. The branch is on
// the sign bit: -0, negative values, -inf and NaNs with the sign bit set take
// the exponential.
template <class T>
T elu_elem(T x, T alpha) {
  if constexpr (std::is_same_v<T, bf16> || std::is_same_v<T, f16>) {
    return cpu_backend::elu(x, alpha);
  } else if constexpr (std::is_same_v<T, f8e4m3>) {
    if ((x.bits & 0x80) == 0) return x;
    const f8e4m3 e = f8e4m3::from_f32(std::exp(x.to_f32()));
    // One is exact in E4M3, so subtracting the type's own one is subtracting 1.0f.
    const f8e4m3 d = f8e4m3::from_f32(e.to_f32() - 1.0f);
    return f8e4m3::from_f32(d.to_f32() * alpha.to_f32());
  } else {
    if (!std::signbit(x)) return x;
    const T e = std::exp(x);
    const T d = e - T(1);
    return d * alpha;
  }
}

template <class T>
T powf_elem(T x, T e) {
  if constexpr (kIsNarrowFloat<T>) {
    return T::from_f32(std::pow(x.to_f32(), e.to_f32()));
  } else {
    return std::pow(x, e);  // powf for float, pow for double
  }
}

// Runs body() for the float element types, refusing every other type with
// UnsupportedDTypeForOp {dtype, op} before any element is read.
template <class Body>
Result<CpuStorage> float_only(const CpuStorage& s, std::string_view op, Body body) {
  return visit_computable(
      s,
      [&](const auto& vec) -> Result<CpuStorage> {
        using T = detail::vec_elem_t<decltype(vec)>;
        if constexpr (kIsFloat<T>) {
          return body(std::span<const T>(vec.data(), vec.size()));
        } else {
          return tl::unexpected(Error::unsupported_dtype_for_op(s.dtype(), std::string(op)));
        }
      },
      [&](DType d) -> Result<CpuStorage> {
        return tl::unexpected(Error::unsupported_dtype_for_op(d, std::string(op)));
      });
}

// A view can name more elements than memory holds (a broadcast): that is an
// error of the call, not a reason to stop the process.
template <class T, class Run>
Result<CpuStorage> allocating(const Layout& layout, std::string_view op, Run run) {
  TRY(checked_elem_count(layout.shape(), sizeof(T), op));
  try {
    return CpuStorage::from_vec<T>(run());
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error::msg(std::string(op) + ": shape " + to_string(layout.shape()) +
                                     " is too large to allocate"));
  }
}

}  // namespace

Result<CpuStorage> CpuStorage::affine(const Layout& layout, double mul, double add) const {
  if (!is_storage_only(dtype())) {
    const std::size_t elem_size = byte_size(dtype());
    TRY(checked_elem_count(layout.shape(), elem_size, Affine::NAME));
  }
  try {
    return Affine(mul, add).map(*this, layout);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error::msg(std::string(Affine::NAME) + ": shape " +
                                     to_string(layout.shape()) + " is too large to allocate"));
  }
}

Result<CpuStorage> CpuStorage::elu(const Layout& layout, double alpha) const {
  return float_only(*this, "elu", [&](auto vs) -> Result<CpuStorage> {
    using T = typename decltype(vs)::value_type;
    const T a = WithDType<T>::from_f64(alpha);
    return allocating<T>(layout, "elu",
                         [&] { return unary_map(vs, layout, [a](T x) { return elu_elem(x, a); }); });
  });
}

Result<CpuStorage> CpuStorage::powf(const Layout& layout, double e) const {
  return float_only(*this, "powf", [&](auto vs) -> Result<CpuStorage> {
    using T = typename decltype(vs)::value_type;
    const T ep = WithDType<T>::from_f64(e);
    return allocating<T>(layout, "powf", [&] {
      return unary_map(vs, layout, [ep](T x) { return powf_elem(x, ep); });
    });
  });
}

}  // namespace tessra_core
