#include "layers/rotary_kernel.h"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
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

// Four floats at a time; products and sums are the scalar ones, lane by lane
// (the build never contracts a*c - b*s into a fused multiply-add), so the
// result is the same bit for bit.
using F4 = float __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

// One head vector: pairs (i, i + n) or (2i, 2i + 1), i < n, rotated by the
// table row (c, s); elements from 2n to d copied. `o` may be `in`: every
// pair is read before it is written.
template <class T>
inline void rotate_vector(const T* in, T* o, const T* c, const T* s, std::size_t n, std::size_t d,
                          bool half_split) {
  std::size_t i = 0;
  if (half_split) {
    if constexpr (std::is_same_v<T, float>) {
      for (; i + 4 <= n; i += 4) {
        const F4 a = load4(in + i), b = load4(in + i + n), cv = load4(c + i), sv = load4(s + i);
        store4(o + i, a * cv - b * sv);
        store4(o + i + n, a * sv + b * cv);
      }
    }
    for (; i < n; ++i) rotate<T>(in[i], in[i + n], c[i], s[i], o[i], o[i + n]);
  } else {
    for (; i < n; ++i) rotate<T>(in[2 * i], in[2 * i + 1], c[i], s[i], o[2 * i], o[2 * i + 1]);
  }
  for (std::size_t e = 2 * n; e < d; ++e) o[e] = in[e];
}

// Everything one rotation reads, checked: the input (any layout whose head
// vectors are contiguous, such as the heads view of a prompt's projection),
// contiguous tables, and the positions (when given) as a contiguous CPU U32
// tensor.
struct Rotation {
  Tensor x, cos, sin;
  std::optional<Tensor> positions;
  std::size_t B = 0, Hn = 0, S = 0, D = 0, n = 0;
  std::size_t stride_b = 0, stride_h = 0, stride_t = 0;  // of x, in elements
  bool per_sequence_rows = false;
};

// The input as the kernel reads it: itself when it has four dimensions and
// unit stride along the last, else a contiguous copy.
Result<Tensor> readable(const Tensor& x) {
  if (x.rank() == 4 && (x.stride()[3] == 1 || x.dims()[3] <= 1)) return x;
  return x.contiguous();
}

Result<Rotation> plan(const Tensor& x_in, const Tensor& cos_in, const Tensor& sin_in,
                      const std::optional<Tensor>& positions) {
  Rotation r{TRY(readable(x_in)), TRY(cos_in.contiguous()), TRY(sin_in.contiguous()),
             std::nullopt};
  const Tensor& x = r.x;
  const Tensor& cos = r.cos;
  const Tensor& sin = r.sin;
  if (positions) {
    if (!positions->device().is_cpu() || positions->dtype() != DType::U32)
      return tl::unexpected(fail("RoPE positions must be CPU u32"));
    r.positions = TRY(positions->contiguous());
  }
  const DType dt = x.dtype();
  const bool float_type = dt == DType::BF16 || dt == DType::F16 || dt == DType::F32 || dt == DType::F64;
  if (!float_type || cos.dtype() != dt || sin.dtype() != dt || !x.device().is_cpu() ||
      !cos.device().is_cpu() || !sin.device().is_cpu())
    return tl::unexpected(fail("unsupported CPU RoPE dtype " + std::string(tessra_core::to_string(dt)) +
                               " " + std::string(tessra_core::to_string(cos.dtype())) + " " +
                               std::string(tessra_core::to_string(sin.dtype()))));
  auto [B, Hn, S, D] = TRY(x.dims4());
  r.B = B;
  r.Hn = Hn;
  r.S = S;
  r.D = D;
  r.stride_b = x.stride()[0];
  r.stride_h = x.stride()[1];
  r.stride_t = x.stride()[2];
  std::size_t rows = 0, n = 0;
  auto rot_dim_check = [&]() -> Result<void> {
    if (n < 1 || 2 * n > D)
      return tl::unexpected(fail("RoPE rot dim " + std::to_string(2 * n) +
                                 " is incompatible with head dim " + std::to_string(D)));
    return {};
  };
  if (r.positions) {
    if (cos.rank() != 2 || sin.rank() != 2 || cos.dims() != sin.dims())
      return tl::unexpected(fail("RoPE cos/sin shape mismatch " + shape_of(cos) + " " + shape_of(sin)));
    rows = cos.dims()[0];
    n = cos.dims()[1];
    TRY(rot_dim_check());
    const std::size_t count = r.positions->elem_count();
    if (count != B * S)
      return tl::unexpected(fail("RoPE positions length " + std::to_string(count) +
                                 " does not match token count " + std::to_string(B * S)));
    auto g = r.positions->storage();
    const uint32_t* p = data_of<uint32_t>(g, *r.positions);
    for (std::size_t i = 0; i < count; ++i)
      if (p[i] >= rows)
        return tl::unexpected(fail("RoPE position " + std::to_string(p[i]) + " exceeds cache rows " +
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
    r.per_sequence_rows = rows == B * S;
  }
  r.n = n;
  return r;
}

// Every head vector of the checked rotation into `od` (B*Hn*S*D elements,
// contiguous), read from `xd` through x's strides; `od` may be `xd` when x is
// contiguous. cd / sd / pd: the tables' and positions' elements.
template <class T>
void rotate_rows(const Rotation& r, const T* xd, T* od, const T* cd, const T* sd,
                 const uint32_t* pd, bool half_split) {
  const std::size_t S = r.S, Hn = r.Hn, D = r.D, n = r.n;
  const std::size_t sb = r.stride_b, sh = r.stride_h, st = r.stride_t;
  const bool per_sequence_rows = r.per_sequence_rows;
  auto rotate_vectors = [&](std::size_t v0, std::size_t v1) {
    for (std::size_t vi = v0; vi < v1; ++vi) {
      const std::size_t t = vi % S, h = (vi / S) % Hn, b = vi / (Hn * S);
      std::size_t row;
      if (pd != nullptr) row = pd[b * S + t];
      else row = per_sequence_rows ? b * S + t : t;
      rotate_vector<T>(xd + b * sb + h * sh + t * st, od + vi * D, cd + row * n, sd + row * n, n,
                       D, half_split);
    }
  };
  const std::size_t vectors = r.B * Hn * S;
  if (vectors * D < kShareFrom) rotate_vectors(0, vectors);
  else tessra_core::global_thread_pool().parallel_for(vectors, rotate_vectors);
}

// Read guards on the storages of up to four tensors, one per distinct
// storage (a storage's lock is never taken twice by one thread).
class ReadGuards {
 public:
  const tessra_core::StorageReadGuard& of(const Tensor& t) {
    for (std::size_t i = 0; i < count_; ++i)
      if (t.shares_storage_with(*tensors_[i])) return *guards_[i];
    tensors_[count_] = &t;
    return guards_[count_++].emplace(t.storage());
  }

 private:
  std::array<const Tensor*, 4> tensors_{};
  std::array<std::optional<tessra_core::StorageReadGuard>, 4> guards_;
  std::size_t count_ = 0;
};

// rotate_rows with the tables and positions read under guards; `guards`
// may already hold x's.
template <class T>
void rotate_into(const Rotation& r, const T* xd, T* od, ReadGuards& guards, bool half_split) {
  const T* cd = data_of<T>(guards.of(r.cos), r.cos);
  const T* sd = data_of<T>(guards.of(r.sin), r.sin);
  std::optional<tessra_core::StorageReadGuard> gp;
  const uint32_t* pd =
      r.positions ? data_of<uint32_t>(gp.emplace(r.positions->storage()), *r.positions) : nullptr;
  rotate_rows<T>(r, xd, od, cd, sd, pd, half_split);
}

template <class T>
Result<Tensor> rotate_new(const Rotation& r, bool half_split) {
  tessra_core::Vec<T> out(r.x.elem_count());
  {
    ReadGuards guards;
    rotate_into<T>(r, data_of<T>(guards.of(r.x), r.x), out.data(), guards, half_split);
  }
  return Tensor::from_vec(std::move(out), r.x.shape(), tessra_core::Device::cpu());
}

// Over x's own elements; the caller has made sure x is contiguous and its
// storage is shared with neither table.
template <class T>
Tensor rotate_over(const Rotation& r, bool half_split) {
  {
    auto gx = r.x.storage_mut();
    T* d = gx->get_if<tessra_core::CpuStorage>()->get_if<T>()->data() + r.x.layout().start_offset();
    ReadGuards guards;  // the tables share no storage with x
    rotate_into<T>(r, d, d, guards, half_split);
  }
  return r.x;
}

// Query and key of one step (same tables, positions and shape but for the
// head count) into new tensors under one set of guards.
template <class T>
Result<std::pair<Tensor, Tensor>> rotate_pair_new(const Rotation& rq, const Rotation& rk,
                                                  bool half_split) {
  tessra_core::Vec<T> oq(rq.x.elem_count()), ok(rk.x.elem_count());
  {
    ReadGuards guards;
    const T* qd = data_of<T>(guards.of(rq.x), rq.x);
    const T* kd = data_of<T>(guards.of(rk.x), rk.x);
    const T* cd = data_of<T>(guards.of(rq.cos), rq.cos);
    const T* sd = data_of<T>(guards.of(rq.sin), rq.sin);
    std::optional<tessra_core::StorageReadGuard> gp;
    const uint32_t* pd = rq.positions
                             ? data_of<uint32_t>(gp.emplace(rq.positions->storage()), *rq.positions)
                             : nullptr;
    rotate_rows<T>(rq, qd, oq.data(), cd, sd, pd, half_split);
    rotate_rows<T>(rk, kd, ok.data(), cd, sd, pd, half_split);
  }
  Tensor q = TRY(Tensor::from_vec(std::move(oq), rq.x.shape(), tessra_core::Device::cpu()));
  Tensor k = TRY(Tensor::from_vec(std::move(ok), rk.x.shape(), tessra_core::Device::cpu()));
  return std::pair<Tensor, Tensor>(std::move(q), std::move(k));
}

template <class T>
struct RotatePairNew {
  Result<std::pair<Tensor, Tensor>> operator()(const Rotation& rq, const Rotation& rk,
                                               bool half_split) const {
    return rotate_pair_new<T>(rq, rk, half_split);
  }
};

template <template <class> class Fn, class... A>
auto by_type(DType dt, A&&... a) {
  switch (dt) {
    case DType::BF16:
      return Fn<bf16>{}(std::forward<A>(a)...);
    case DType::F16:
      return Fn<f16>{}(std::forward<A>(a)...);
    case DType::F32:
      return Fn<float>{}(std::forward<A>(a)...);
    default:
      return Fn<double>{}(std::forward<A>(a)...);
  }
}

template <class T>
struct RotateNew {
  Result<Tensor> operator()(const Rotation& r, bool half_split) const {
    return rotate_new<T>(r, half_split);
  }
};

template <class T>
struct RotateOver {
  Result<Tensor> operator()(const Rotation& r, bool half_split) const {
    return rotate_over<T>(r, half_split);
  }
};

Result<Tensor> run(const Rotation& r, bool half_split) {
  return by_type<RotateNew>(r.x.dtype(), r, half_split);
}

// run, written over the input when it is a contiguous tensor of its own.
Result<Tensor> run_owned(const Rotation& r, bool half_split) {
  if (!r.x.is_contiguous() || r.cos.shares_storage_with(r.x) || r.sin.shares_storage_with(r.x))
    return run(r, half_split);
  return by_type<RotateOver>(r.x.dtype(), r, half_split);
}

// The pair's checks, then one rotation each: concurrently when they are
// large, else q then k on the calling thread (q's error comes first).
template <class One>
Result<std::pair<Tensor, Tensor>> rotate_pair(const Tensor& q, const Tensor& k, One one) {
  if (q.dtype() != k.dtype())
    return tl::unexpected(fail("q/k dtype mismatch " + std::string(tessra_core::to_string(q.dtype())) +
                               " " + std::string(tessra_core::to_string(k.dtype()))));
  auto [qb, qh, qs, qd] = TRY(q.dims4());
  auto [kb, kh, ks, kd] = TRY(k.dims4());
  (void)qh;
  (void)kh;
  if (qb != kb || qs != ks || qd != kd)
    return tl::unexpected(fail("q/k RoPE shape mismatch " + shape_of(q) + " " + shape_of(k)));
  if (q.elem_count() + k.elem_count() < kShareFrom) {
    Tensor rq = TRY(one(q));
    Tensor rk = TRY(one(k));
    return std::pair<Tensor, Tensor>(std::move(rq), std::move(rk));
  }
  std::optional<Result<Tensor>> rq, rk;
  tessra_core::global_thread_pool().parallel_for(2, 1, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      if (i == 0) rq.emplace(one(q));
      else rk.emplace(one(k));
    }
  });
  if (!*rq) return tl::unexpected(rq->error());
  if (!*rk) return tl::unexpected(rk->error());
  return std::pair<Tensor, Tensor>(std::move(**rq), std::move(**rk));
}

}  // namespace

Result<Tensor> apply_rotary_q(const Tensor& x, const Tensor& cos, const Tensor& sin,
                              const std::optional<Tensor>& positions, bool half_split) {
  return run(TRY(plan(x, cos, sin, positions)), half_split);
}

Result<Tensor> apply_rotary_q_owned(Tensor x, const Tensor& cos, const Tensor& sin,
                                    const std::optional<Tensor>& positions, bool half_split) {
  return run_owned(TRY(plan(x, cos, sin, positions)), half_split);
}

Result<std::pair<Tensor, Tensor>> apply_rotary_qk(const Tensor& q, const Tensor& k,
                                                  const Tensor& cos, const Tensor& sin,
                                                  const std::optional<Tensor>& positions,
                                                  bool half_split) {
  if (q.elem_count() + k.elem_count() < kShareFrom && q.dtype() == k.dtype() && q.rank() == 4 &&
      k.rank() == 4 && q.dims()[0] == k.dims()[0] && q.dims()[2] == k.dims()[2] &&
      q.dims()[3] == k.dims()[3]) {
    // A decode step's pair: both checked as below, then rotated in one pass
    // over the tables.
    const Rotation rq = TRY(plan(q, cos, sin, positions));
    const Rotation rk = TRY(plan(k, cos, sin, positions));
    return by_type<RotatePairNew>(q.dtype(), rq, rk, half_split);
  }
  return rotate_pair(
      q, k, [&](const Tensor& x) { return apply_rotary_q(x, cos, sin, positions, half_split); });
}

Result<std::pair<Tensor, Tensor>> apply_rotary_qk_owned(Tensor q, Tensor k, const Tensor& cos,
                                                        const Tensor& sin,
                                                        const std::optional<Tensor>& positions,
                                                        bool half_split) {
  return rotate_pair(q, k, [&](const Tensor& x) -> Result<Tensor> {
    return run_owned(TRY(plan(x, cos, sin, positions)), half_split);
  });
}

Result<std::pair<Tensor, Tensor>> apply_rotary_qk_preselected(const Tensor& q, const Tensor& k,
                                                              const Tensor& cos, const Tensor& sin,
                                                              bool half_split) {
  return apply_rotary_qk(q, k, cos, sin, std::nullopt, half_split);
}

}  // namespace corrin_core::layers::rotary_kernel
