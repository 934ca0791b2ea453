// CpuStorage::to_dtype: element-type conversion between the ten computable
// element types.
//
// Every ordered pair has one element function (convert_elem below), applied to
// each element the layout addresses in row-major order. The rules, in short:
// - integer to integer: two's complement; narrowing keeps the low-order bits,
//   widening sign- or zero-extends with the source's signedness;
// - integer to F32 / F64: one rounding to nearest, ties to even (I64 to F32 is
//   rounded once from the 64-bit value, not through F64);
// - integer to BF16 / F16 / F8E4M3: to F32 first, then that F32's rule;
// - F32 / F64 to integer, and BF16 / F16 / F8E4M3 through their exact F32
//   value: truncate toward zero, saturate at the target's limits, NaN gives 0;
// - between the float types: the rules of half.h (F64 to BF16 rounds on the
//   upper word; F64 to F16 follows the route the processor's F16C answer
//   picks; F8E4M3 saturates at +-448), F64 <-> F32 by the hardware's IEEE
//   conversion.
//
// Identity pairs and the same-bits pairs U32 <-> I32 copy each contiguous run
// with one memcpy. F16 <-> F32 runs use the F16C instructions when the
// processor has them (convert_avx2.cpp), with the same bits as the rules.
// Everything runs on the calling thread.

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "cpu/simd/convert_avx2.h"
#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"
#include "tessra_core/scalar.h"

namespace tessra_core {

const HalfRunKernels& half_run_kernels() {
  static const HalfRunKernels chosen = [] {
    const CpuFeatures& f = cpu_features_cell();
    if (f.f16c && f.avx2) return HalfRunKernels{avx2::f16_to_f32, avx2::f32_to_f16};
    return HalfRunKernels{nullptr, nullptr};
  }();
  return chosen;
}

bool f16c_bulk_available() { return half_run_kernels().f16_to_f32 != nullptr; }

namespace {

constexpr std::string_view kOp = "to_dtype";

template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T>;
template <class T>
inline constexpr bool kIsWideFloat = std::is_same_v<T, float> || std::is_same_v<T, double>;

// An f32 value rounded into a 16- or 8-bit float type by that type's rule.
template <class D>
D narrow_f32(float v) {
  if constexpr (std::is_same_v<D, bf16>) return bf16::from_f32(v);
  else if constexpr (std::is_same_v<D, f16>) return f16::from_f32(v);
  else return f8e4m3::from_f32(v);
}

// The element function of the pair (S, D).
template <class D, class S>
D convert_elem(S v) {
  if constexpr (std::is_same_v<S, D>) {
    return v;
  } else if constexpr (kIsInt<S>) {
    if constexpr (kIsInt<D> || kIsWideFloat<D>) return static_cast<D>(v);
    else return narrow_f32<D>(static_cast<float>(v));
  } else if constexpr (kIsWideFloat<S>) {
    if constexpr (kIsInt<D>) return detail::f64_to_int_saturating<D>(static_cast<double>(v));
    else if constexpr (kIsWideFloat<D>) return static_cast<D>(v);
    else if constexpr (std::is_same_v<S, float>) return narrow_f32<D>(v);
    else return WithDType<D>::from_f64(v);
  } else {
    // BF16, F16, F8E4M3: every rule goes through the exact f32 value.
    const float x = v.to_f32();
    if constexpr (kIsInt<D>) return detail::f64_to_int_saturating<D>(static_cast<double>(x));
    else if constexpr (kIsWideFloat<D>) return static_cast<D>(x);
    else return narrow_f32<D>(x);
  }
}

// Pairs whose rule is a plain copy of the bit pattern.
template <class S, class D>
inline constexpr bool kSameBits =
    std::is_same_v<S, D> || (std::is_same_v<S, uint32_t> && std::is_same_v<D, int32_t>) ||
    (std::is_same_v<S, int32_t> && std::is_same_v<D, uint32_t>);

// The layout's elements in row-major order, converted: every contiguous run of
// two or more elements through run(src, dst, n), single elements through f.
// Same walk as unary_map; one allocation of the exact size.
template <class D, class S, class F, class R>
Vec<D> map_runs(std::span<const S> src, const Layout& layout, F f, R run) {
  detail::check_layout(kOp, layout, src.size());
  const std::size_t n = layout.shape().elem_count();
  Vec<D> out(n);
  if (n == 0) return out;
  const S* in = src.data();
  D* o = out.data();
  StridedBlocks blocks = layout.strided_blocks();
  if (const auto* b = blocks.get_if<StridedBlocks::OneBlock>()) {
    run(in + b->start_offset, o, b->len);
  } else if (const auto* b = blocks.get_if<StridedBlocks::BlocksOnOneDim>()) {
    std::size_t off = b->start_offset;
    if (b->block_len == 1) {
      for (std::size_t k = 0; k < b->block_count; ++k, off += b->block_stride) *o++ = f(in[off]);
    } else {
      for (std::size_t k = 0; k < b->block_count; ++k, off += b->block_stride) {
        run(in + off, o, b->block_len);
        o += b->block_len;
      }
    }
  } else {
    auto* bi = blocks.get_if<StridedBlocks::BlocksByIndex>();
    const std::size_t len = bi->block_len;
    if (len == 1) {
      for (std::size_t off : bi->block_start_index) *o++ = f(in[off]);
    } else {
      for (std::size_t off : bi->block_start_index) {
        run(in + off, o, len);
        o += len;
      }
    }
  }
  return out;
}

template <class S, class D>
Vec<D> convert_typed(std::span<const S> src, const Layout& layout) {
  const auto elem = [](S v) { return convert_elem<D, S>(v); };
  if constexpr (kSameBits<S, D>) {
    return map_runs<D>(src, layout, [](S v) { return std::bit_cast<D>(v); },
                       [](const S* s, D* d, std::size_t n) { std::memcpy(d, s, n * sizeof(D)); });
  } else if constexpr (std::is_same_v<S, f16> && std::is_same_v<D, float>) {
    if (const auto run = half_run_kernels().f16_to_f32) {
      return map_runs<D>(src, layout, elem, [run](const f16* s, float* d, std::size_t n) {
        run(reinterpret_cast<const uint16_t*>(s), d, n);
      });
    }
  } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, f16>) {
    if (const auto run = half_run_kernels().f32_to_f16) {
      return map_runs<D>(src, layout, elem, [run](const float* s, f16* d, std::size_t n) {
        run(s, reinterpret_cast<uint16_t*>(d), n);
      });
    }
  }
  return unary_map(src, layout, elem);
}

template <class S, class D>
Result<CpuStorage> convert_into(std::span<const S> src, const Layout& layout) {
  // A view can name more elements than memory holds (a broadcast): that is
  // an error of the call, not a reason to stop the process.
  TRY(checked_elem_count(layout.shape(), sizeof(D), kOp));
  try {
    return CpuStorage::from_vec<D>(convert_typed<S, D>(src, layout));
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error::msg(std::string(kOp) + ": shape " + to_string(layout.shape()) +
                                     " is too large to allocate"));
  }
}

template <class S>
Result<CpuStorage> convert_from(std::span<const S> src, const Layout& layout, DType dtype) {
  switch (dtype) {
    case DType::U8: return convert_into<S, uint8_t>(src, layout);
    case DType::U32: return convert_into<S, uint32_t>(src, layout);
    case DType::I16: return convert_into<S, int16_t>(src, layout);
    case DType::I32: return convert_into<S, int32_t>(src, layout);
    case DType::I64: return convert_into<S, int64_t>(src, layout);
    case DType::BF16: return convert_into<S, bf16>(src, layout);
    case DType::F16: return convert_into<S, f16>(src, layout);
    case DType::F32: return convert_into<S, float>(src, layout);
    case DType::F64: return convert_into<S, double>(src, layout);
    case DType::F8E4M3: return convert_into<S, f8e4m3>(src, layout);
    default: return tl::unexpected(Error::unsupported_dtype_for_op(dtype, std::string(kOp)));
  }
}

}  // namespace

Result<CpuStorage> CpuStorage::to_dtype(const Layout& layout, DType dtype) const {
  return visit_computable(
      *this,
      [&](const auto& vec) -> Result<CpuStorage> {
        using S = detail::vec_elem_t<decltype(vec)>;
        return convert_from<S>(std::span<const S>(vec.data(), vec.size()), layout, dtype);
      },
      [&](DType src) -> Result<CpuStorage> {
        // A storage-only target is named in preference to the source.
        const DType named = is_storage_only(dtype) ? dtype : src;
        return tl::unexpected(Error::unsupported_dtype_for_op(named, std::string(kOp)));
      });
}

}  // namespace tessra_core
