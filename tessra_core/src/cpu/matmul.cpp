// Batched matrix product of CPU storages: element-type dispatch, batch skips,
// operand checks and the calls of the matrix-multiply routine (BLIS for
// F32/F64, gemm_f16 for F16). BF16 is widened to F32 around the F32 product.
#include "cpu/matmul.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "cpu/gemm_f16.h"
#include "tessra_core/matmul_unexpected_striding.h"
#include "tessra_core/thread_placement.h"

// Last: the BLIS header defines many macros of its own.
#include <blis.h>

namespace tessra_core {
namespace {

// Multiply-adds one BLIS thread should have at least: starting and joining a
// thread team costs tens of microseconds, more than a small product takes on
// one thread, and its threads spin at barriers, which gets far worse when the
// machine's cores are busy.
constexpr std::size_t kMinMacsPerThread = std::size_t{1} << 18;

// The threads a call of m x n x k uses: at most the parallelism allows, and no
// more than the work keeps busy.
dim_t blis_threads(std::size_t m, std::size_t n, std::size_t k, GemmParallelism par) {
  const std::size_t allowed = std::max<std::size_t>(par.threads, 1);
  if (allowed == 1) return 1;
  std::size_t macs;
  if (__builtin_mul_overflow(m, n, &macs) || __builtin_mul_overflow(macs, k, &macs))
    return static_cast<dim_t>(allowed);
  return static_cast<dim_t>(std::clamp<std::size_t>(macs / kMinMacsPerThread, 1, allowed));
}

// The matrix-multiply routine, one overload per element type, all with the same
// arguments: sizes, destination (column stride, row stride, whether the old
// value is read), lhs and rhs with their column and row strides, the factor of
// the old destination (alpha) and of the product (beta), three conjugation
// settings (no effect on real values) and the parallelism. It writes
// dst(i, j) = alpha * dst(i, j) + beta * sum_l lhs(i, l) * rhs(l, j), without
// reading dst when read_dst is false.
void gemm(std::size_t m, std::size_t n, std::size_t k, float* dst, std::ptrdiff_t dst_cs,
          std::ptrdiff_t dst_rs, bool read_dst, const float* lhs, std::ptrdiff_t lhs_cs,
          std::ptrdiff_t lhs_rs, const float* rhs, std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs,
          float alpha, float beta, bool, bool, bool, GemmParallelism par) {
  rntm_t rntm;
  bli_rntm_init(&rntm);
  bli_rntm_set_num_threads(blis_threads(m, n, k, par), &rntm);
  // BLIS names the factors the other way round: C = beta * C + alpha * A * B,
  // and a zero beta means C is not read.
  float blis_alpha = beta;
  float blis_beta = read_dst ? alpha : 0.0f;
  bli_sgemm_ex(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(m), static_cast<dim_t>(n),
               static_cast<dim_t>(k), &blis_alpha, const_cast<float*>(lhs), lhs_rs, lhs_cs,
               const_cast<float*>(rhs), rhs_rs, rhs_cs, &blis_beta, dst, dst_rs, dst_cs, nullptr,
               &rntm);
}

void gemm(std::size_t m, std::size_t n, std::size_t k, double* dst, std::ptrdiff_t dst_cs,
          std::ptrdiff_t dst_rs, bool read_dst, const double* lhs, std::ptrdiff_t lhs_cs,
          std::ptrdiff_t lhs_rs, const double* rhs, std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs,
          double alpha, double beta, bool, bool, bool, GemmParallelism par) {
  rntm_t rntm;
  bli_rntm_init(&rntm);
  bli_rntm_set_num_threads(blis_threads(m, n, k, par), &rntm);
  double blis_alpha = beta;
  double blis_beta = read_dst ? alpha : 0.0;
  bli_dgemm_ex(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(m), static_cast<dim_t>(n),
               static_cast<dim_t>(k), &blis_alpha, const_cast<double*>(lhs), lhs_rs, lhs_cs,
               const_cast<double*>(rhs), rhs_rs, rhs_cs, &blis_beta, dst, dst_rs, dst_cs, nullptr,
               &rntm);
}

void gemm(std::size_t m, std::size_t n, std::size_t k, f16* dst, std::ptrdiff_t dst_cs,
          std::ptrdiff_t dst_rs, bool read_dst, const f16* lhs, std::ptrdiff_t lhs_cs,
          std::ptrdiff_t lhs_rs, const f16* rhs, std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs,
          f16 alpha, f16 beta, bool conj_dst, bool conj_lhs, bool conj_rhs, GemmParallelism par) {
  gemm_f16(m, n, k, dst, dst_cs, dst_rs, read_dst, lhs, lhs_cs, lhs_rs, rhs, rhs_cs, rhs_rs, alpha,
           beta, conj_dst, conj_lhs, conj_rhs, par);
}

template <class T>
constexpr T one_of() {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(0x3C00);
  } else {
    return T{1};
  }
}

// start + sum of (count - 1) * stride over the terms, all counts >= 1; none on
// overflow.
std::optional<std::size_t> last_offset(
    std::size_t start, std::initializer_list<std::pair<std::size_t, std::size_t>> terms) {
  std::size_t off = start;
  for (const auto& [count, stride] : terms) {
    std::size_t step;
    if (__builtin_mul_overflow(count - 1, stride, &step) || __builtin_add_overflow(off, step, &off))
      return std::nullopt;
  }
  return off;
}

// A stride as the routine takes it. Only a dimension of size 1 can carry a
// stride beyond the signed range (every other one was checked against the
// buffer); it is never multiplied by a non-zero index, so 0 serves as well.
std::ptrdiff_t signed_stride(std::size_t s) {
  return s > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())
             ? 0
             : static_cast<std::ptrdiff_t>(s);
}

Error reach_error(std::string_view which, const Layout& l, const std::array<std::size_t, 4>& bmnk,
                  std::size_t len) {
  return Error::msg("matmul: " + std::string(which) + " " + to_string(l) + " with bmnk (" +
                    std::to_string(bmnk[0]) + ", " + std::to_string(bmnk[1]) + ", " +
                    std::to_string(bmnk[2]) + ", " + std::to_string(bmnk[3]) +
                    ") reaches past its buffer of " + std::to_string(len) + " elements");
}

template <class T>
Result<CpuStorage> typed_product(const MatMul& op, const CpuStorage& lhs, const Layout& lhs_l,
                                 const CpuStorage& rhs, const Layout& rhs_l) {
  const Vec<T>& a = *lhs.get_if<T>();
  const Vec<T>& b = *rhs.get_if<T>();
  Vec<T> out = TRY(op.f<T>(std::span<const T>(a.data(), a.size()), lhs_l,
                           std::span<const T>(b.data(), b.size()), rhs_l));
  return CpuStorage::from_vec(std::move(out));
}

}  // namespace

Error MatMul::striding_error(const Layout& lhs_l, const Layout& rhs_l, std::string msg) const {
  return Error::matmul_unexpected_striding(
      MatMulUnexpectedStriding{lhs_l, rhs_l, bmnk, std::move(msg)});
}

Result<std::pair<std::size_t, std::size_t>> MatMul::ab_skip(const Layout& lhs_l,
                                                            const Layout& rhs_l) const {
  const std::size_t r = lhs_l.rank();
  if (r < 2) return tl::unexpected(Error::unexpected_rank(2, r, lhs_l.shape()));
  if (rhs_l.rank() != r) return tl::unexpected(Error::unexpected_rank(r, rhs_l.rank(), rhs_l.shape()));
  if (lhs_l.stride().size() != r)
    return tl::unexpected(Error::unexpected_rank(r, lhs_l.stride().size(), lhs_l.shape()));
  if (rhs_l.stride().size() != r)
    return tl::unexpected(Error::unexpected_rank(r, rhs_l.stride().size(), rhs_l.shape()));

  const auto [b, m, n, k] = bmnk;
  (void)b;
  switch (r) {
    case 2:
      return std::pair{m * k, n * k};
    case 3:
      return std::pair{lhs_l.stride()[0], rhs_l.stride()[0]};
    case 4: {
      // Both batch dimensions are stepped by one skip, so they must be evenly
      // spaced, unless one of them has a single entry.
      auto skip = [](const Layout& l) -> std::optional<std::size_t> {
        const auto& s = l.stride();
        const auto& d = l.dims();
        if (s[0] == s[1] * d[1]) return s[1];
        if (d[0] == 1) return s[1];
        if (d[1] == 1) return s[0];
        return std::nullopt;
      };
      const auto a_skip = skip(lhs_l);
      if (!a_skip) return tl::unexpected(striding_error(lhs_l, rhs_l, "non-contiguous lhs"));
      const auto b_skip = skip(rhs_l);
      if (!b_skip) return tl::unexpected(striding_error(lhs_l, rhs_l, "non-contiguous rhs"));
      return std::pair{*a_skip, *b_skip};
    }
    default:
      return tl::unexpected(striding_error(lhs_l, rhs_l, "non-contiguous lhs"));
  }
}

template <class T>
Result<Vec<T>> MatMul::f(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs,
                         const Layout& rhs_l) const {
  const auto [a_skip, b_skip] = TRY(ab_skip(lhs_l, rhs_l));
  const auto [b, m, n, k] = bmnk;
  const std::size_t r = lhs_l.rank();
  const std::size_t lhs_cs = lhs_l.stride()[r - 1];
  const std::size_t lhs_rs = lhs_l.stride()[r - 2];
  const std::size_t rhs_cs = rhs_l.stride()[r - 1];
  const std::size_t rhs_rs = rhs_l.stride()[r - 2];

  std::size_t mn, total;
  if (__builtin_mul_overflow(m, n, &mn) || __builtin_mul_overflow(b, mn, &total))
    return tl::unexpected(Error::msg("matmul: the result of (" + std::to_string(b) + ", " +
                                     std::to_string(m) + ", " + std::to_string(n) +
                                     ") elements is too large"));
  // Nothing to compute: the operands are not read, not even checked.
  if (total == 0) return Vec<T>();
  Vec<T> dst(total);
  if (k == 0) {
    std::fill(dst.begin(), dst.end(), T{});
    return dst;
  }

  // Every element the products read must lie in its buffer.
  const auto lhs_last =
      last_offset(lhs_l.start_offset(), {{b, a_skip}, {m, lhs_rs}, {k, lhs_cs}});
  if (!lhs_last || *lhs_last >= lhs.size())
    return tl::unexpected(reach_error("lhs", lhs_l, bmnk, lhs.size()));
  const auto rhs_last =
      last_offset(rhs_l.start_offset(), {{b, b_skip}, {k, rhs_rs}, {n, rhs_cs}});
  if (!rhs_last || *rhs_last >= rhs.size())
    return tl::unexpected(reach_error("rhs", rhs_l, bmnk, rhs.size()));

  // The routine overwrites every destination element (the old value is not
  // read), so the array needs no zero fill first.
  const GemmParallelism par{get_num_threads()};
  const T* lp = lhs.data() + lhs_l.start_offset();
  const T* rp = rhs.data() + rhs_l.start_offset();
  const T zero = T{};
  const T one = one_of<T>();
  const auto n_s = static_cast<std::ptrdiff_t>(n);

  if (b_skip == 0 && a_skip == m * k && lhs_rs == k) {
    // One rhs for all batches and the lhs rows of all batches follow one
    // another at k elements: one call with b*m rows.
    gemm(b * m, n, k, dst.data(), 1, n_s, false, lp, signed_stride(lhs_cs), signed_stride(lhs_rs),
         rp, signed_stride(rhs_cs), signed_stride(rhs_rs), zero, one, false, false, false, par);
    return dst;
  }
  for (std::size_t s = 0; s < b; ++s) {
    gemm(m, n, k, dst.data() + s * mn, 1, n_s, false, lp + s * a_skip, signed_stride(lhs_cs),
         signed_stride(lhs_rs), rp + s * b_skip, signed_stride(rhs_cs), signed_stride(rhs_rs), zero,
         one, false, false, false, par);
  }
  return dst;
}

template Result<Vec<f16>> MatMul::f<f16>(std::span<const f16>, const Layout&,
                                         std::span<const f16>, const Layout&) const;
template Result<Vec<float>> MatMul::f<float>(std::span<const float>, const Layout&,
                                             std::span<const float>, const Layout&) const;
template Result<Vec<double>> MatMul::f<double>(std::span<const double>, const Layout&,
                                               std::span<const double>, const Layout&) const;

Result<CpuStorage> MatMul::map(const CpuStorage& lhs, const Layout& lhs_l, const CpuStorage& rhs,
                               const Layout& rhs_l) const {
  const DType dt = lhs.dtype();
  if (dt != rhs.dtype())
    return tl::unexpected(Error::binary_dtype_mismatch(dt, rhs.dtype(), std::string(OP)));
  switch (dt) {
    case DType::F16: return typed_product<f16>(*this, lhs, lhs_l, rhs, rhs_l);
    case DType::F32: return typed_product<float>(*this, lhs, lhs_l, rhs, rhs_l);
    case DType::F64: return typed_product<double>(*this, lhs, lhs_l, rhs, rhs_l);
    case DType::U8:
    case DType::U32:
    case DType::I16:
    case DType::I32:
    case DType::I64:
    case DType::BF16:
    case DType::F8E4M3:
      return tl::unexpected(Error::unsupported_dtype_for_op(dt, "matmul"));
    default:  // storage-only types
      return tl::unexpected(Error::binary_dtype_mismatch(dt, dt, std::string(OP)));
  }
}

Result<CpuStorage> CpuStorage::matmul(const CpuStorage& rhs, std::array<std::size_t, 4> bmnk,
                                      const Layout& lhs_l, const Layout& rhs_l) const {
  const MatMul op{bmnk};
  if (dtype() == DType::BF16 && rhs.dtype() == DType::BF16) {
    // Whole buffers widened (exact; NaNs arrive quiet), the F32 product on the
    // unchanged layouts, each result rounded once to the nearest BF16.
    auto widen = [](const Vec<bf16>& v) {
      Vec<float> out(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i].to_f32();
      return out;
    };
    const Vec<float> a = widen(*get_if<bf16>());
    const Vec<float> b = widen(*rhs.get_if<bf16>());
    const Vec<float> prod = TRY(op.f<float>(std::span<const float>(a.data(), a.size()), lhs_l,
                                            std::span<const float>(b.data(), b.size()), rhs_l));
    Vec<bf16> out(prod.size());
    for (std::size_t i = 0; i < prod.size(); ++i) out[i] = bf16::from_f32(prod[i]);
    return CpuStorage::from_vec(std::move(out));
  }
  return op.map(*this, lhs_l, rhs, rhs_l);
}

}  // namespace tessra_core
