#include "layers/rotary_kernel.h"

#include <string>
#include <vector>

#include "tessra_core/thread_pool.h"

namespace corrin_core::layers::rotary_kernel {
namespace {

using tessra_core::bf16;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::f16;

Error fail(std::string text) { return Error::msg(std::move(text)); }

// Below this many elements a rotation takes a few microseconds, less than
// waking a pool worker, so it runs on the calling thread (a decode step's
// rotations are far below it).
constexpr std::size_t kShareFrom = std::size_t{1} << 16;

std::string shape_of(const Tensor& t) { return tessra_core::to_string(t.shape()); }

template <class T>
const T* data_of(const tessra_core::StorageReadGuard& g, const Tensor& t) {
  return g->get_if<tessra_core::CpuStorage>()->get_if<T>()->data() + t.layout().start_offset();
}

// One rotated pair in the element type: each product and the sum rounded.
template <class T>
inline void rotate(T a, T b, T c, T s, T& out_a, T& out_b) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    out_a = a * c - b * s;
    out_b = a * s + b * c;
  } else {
    auto r = [](float x) { return T::from_f32(x).to_f32(); };
    const float fa = a.to_f32(), fb = b.to_f32(), fc = c.to_f32(), fs = s.to_f32();
    out_a = T::from_f32(r(fa * fc) - r(fb * fs));
    out_b = T::from_f32(r(fa * fs) + r(fb * fc));
  }
}

template <class T>
Result<Tensor> rotate_all(const Tensor& x, const Tensor& cos, const Tensor& sin,
                          const std::vector<uint32_t>* pos, std::size_t rows_in_table,
                          bool per_sequence_rows, std::size_t n, bool half_split) {
  auto [B, Hn, S, D] = TRY(x.dims4());
  tessra_core::Vec<T> out(B * Hn * S * D);
  {
    auto gx = x.storage();
    std::optional<tessra_core::StorageReadGuard> gc, gs;
    const auto& sc = cos.shares_storage_with(x) ? gx : gc.emplace(cos.storage());
    const auto& ss = sin.shares_storage_with(x)   ? gx
                     : sin.shares_storage_with(cos) ? sc
                                                    : gs.emplace(sin.storage());
    const T* xd = data_of<T>(gx, x);
    const T* cd = data_of<T>(sc, cos);
    const T* sd = data_of<T>(ss, sin);
    T* od = out.data();
    (void)rows_in_table;
    const std::size_t vectors = B * Hn * S;
    auto rotate_vectors = [&](std::size_t v0, std::size_t v1) {
      for (std::size_t vi = v0; vi < v1; ++vi) {
        const std::size_t t = vi % S, b = vi / (Hn * S);
        std::size_t row;
        if (pos != nullptr) row = (*pos)[b * S + t];
        else row = per_sequence_rows ? b * S + t : t;
        const T* c = cd + row * n;
        const T* s = sd + row * n;
        const T* in = xd + vi * D;
        T* o = od + vi * D;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t ia = half_split ? i : 2 * i;
          const std::size_t ib = half_split ? i + n : 2 * i + 1;
          rotate<T>(in[ia], in[ib], c[i], s[i], o[ia], o[ib]);
        }
        for (std::size_t i = 2 * n; i < D; ++i) o[i] = in[i];
      }
    };
    if (vectors * D < kShareFrom) rotate_vectors(0, vectors);
    else tessra_core::global_thread_pool().parallel_for(vectors, rotate_vectors);
  }
  return Tensor::from_vec(std::move(out), x.shape(), tessra_core::Device::cpu());
}

}  // namespace

Result<Tensor> apply_rotary_q(const Tensor& x_in, const Tensor& cos_in, const Tensor& sin_in,
                              const std::optional<Tensor>& positions, bool half_split) {
  const Tensor x = TRY(x_in.contiguous());
  const Tensor cos = TRY(cos_in.contiguous());
  const Tensor sin = TRY(sin_in.contiguous());
  std::optional<std::vector<uint32_t>> pos;
  if (positions) {
    if (!positions->device().is_cpu() || positions->dtype() != DType::U32)
      return tl::unexpected(fail("RoPE positions must be CPU u32"));
    const Tensor flat = TRY(TRY(positions->contiguous()).flatten_all());
    pos = TRY(flat.to_vec1<uint32_t>());
  }
  const DType dt = x.dtype();
  const bool float_type = dt == DType::BF16 || dt == DType::F16 || dt == DType::F32 || dt == DType::F64;
  if (!float_type || cos.dtype() != dt || sin.dtype() != dt || !x.device().is_cpu() ||
      !cos.device().is_cpu() || !sin.device().is_cpu())
    return tl::unexpected(fail("unsupported CPU RoPE dtype " + std::string(tessra_core::to_string(dt)) +
                               " " + std::string(tessra_core::to_string(cos.dtype())) + " " +
                               std::string(tessra_core::to_string(sin.dtype()))));
  auto [B, Hn, S, D] = TRY(x.dims4());
  std::size_t rows = 0, n = 0;
  bool per_sequence_rows = false;
  auto rot_dim_check = [&]() -> Result<void> {
    if (n < 1 || 2 * n > D)
      return tl::unexpected(fail("RoPE rot dim " + std::to_string(2 * n) +
                                 " is incompatible with head dim " + std::to_string(D)));
    return {};
  };
  if (pos) {
    if (cos.rank() != 2 || sin.rank() != 2 || cos.dims() != sin.dims())
      return tl::unexpected(fail("RoPE cos/sin shape mismatch " + shape_of(cos) + " " + shape_of(sin)));
    rows = cos.dims()[0];
    n = cos.dims()[1];
    TRY(rot_dim_check());
    if (pos->size() != B * S)
      return tl::unexpected(fail("RoPE positions length " + std::to_string(pos->size()) +
                                 " does not match token count " + std::to_string(B * S)));
    for (uint32_t p : *pos)
      if (p >= rows)
        return tl::unexpected(fail("RoPE position " + std::to_string(p) + " exceeds cache rows " +
                                   std::to_string(rows)));
  } else {
    auto table_ok = [&](const Tensor& t) {
      return t.rank() == 2 || (t.rank() == 3 && t.dims()[0] == B && t.dims()[1] == S);
    };
    if (!table_ok(cos)) return tl::unexpected(fail("invalid RoPE cos shape " + shape_of(cos)));
    if (!table_ok(sin)) return tl::unexpected(fail("invalid RoPE sin shape " + shape_of(sin)));
    if (cos.dims() != sin.dims())
      return tl::unexpected(fail("RoPE cos/sin shape mismatch " + shape_of(cos) + " " + shape_of(sin)));
    n = cos.dims().back();
    rows = cos.rank() == 2 ? cos.dims()[0] : B * S;
    if (rows != S && rows != B * S)
      return tl::unexpected(fail("RoPE cache rows " + std::to_string(rows) +
                                 " are incompatible with batch " + std::to_string(B) + " and seq " +
                                 std::to_string(S)));
    TRY(rot_dim_check());
    per_sequence_rows = rows == B * S;
  }
  const std::vector<uint32_t>* pp = pos ? &*pos : nullptr;
  switch (dt) {
    case DType::BF16:
      return rotate_all<bf16>(x, cos, sin, pp, rows, per_sequence_rows, n, half_split);
    case DType::F16:
      return rotate_all<f16>(x, cos, sin, pp, rows, per_sequence_rows, n, half_split);
    case DType::F32:
      return rotate_all<float>(x, cos, sin, pp, rows, per_sequence_rows, n, half_split);
    default:
      return rotate_all<double>(x, cos, sin, pp, rows, per_sequence_rows, n, half_split);
  }
}

Result<std::pair<Tensor, Tensor>> apply_rotary_qk(const Tensor& q, const Tensor& k,
                                                  const Tensor& cos, const Tensor& sin,
                                                  const std::optional<Tensor>& positions,
                                                  bool half_split) {
  if (q.dtype() != k.dtype())
    return tl::unexpected(fail("q/k dtype mismatch " + std::string(tessra_core::to_string(q.dtype())) +
                               " " + std::string(tessra_core::to_string(k.dtype()))));
  auto [qb, qh, qs, qd] = TRY(q.dims4());
  auto [kb, kh, ks, kd] = TRY(k.dims4());
  (void)qh;
  (void)kh;
  if (qb != kb || qs != ks || qd != kd)
    return tl::unexpected(fail("q/k RoPE shape mismatch " + shape_of(q) + " " + shape_of(k)));
  std::optional<Result<Tensor>> rq, rk;
  auto rotate = [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      if (i == 0) rq.emplace(apply_rotary_q(q, cos, sin, positions, half_split));
      else rk.emplace(apply_rotary_q(k, cos, sin, positions, half_split));
    }
  };
  if (q.elem_count() + k.elem_count() < kShareFrom) rotate(0, 2);
  else tessra_core::global_thread_pool().parallel_for(2, 1, rotate);
  if (!*rq) return tl::unexpected(rq->error());
  if (!*rk) return tl::unexpected(rk->error());
  return std::pair<Tensor, Tensor>(std::move(**rq), std::move(**rk));
}

Result<std::pair<Tensor, Tensor>> apply_rotary_qk_preselected(const Tensor& q, const Tensor& k,
                                                              const Tensor& cos, const Tensor& sin,
                                                              bool half_split) {
  return apply_rotary_qk(q, k, cos, sin, std::nullopt, half_split);
}

}  // namespace corrin_core::layers::rotary_kernel
