#include "tessra_nn/ops.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/device.h"
#include "tessra_core/half.h"
#include "tessra_core/cpu/exp.h"
#include "tessra_core/thread_pool.h"
#include "tessra_core/vec.h"
#include "tessra_core/cpu/vec_sum.h"

namespace tessra_nn {

using tessra_core::bf16;
using tessra_core::f16;
using tessra_core::Vec;

namespace {

// ---- errors shared by the records ----

Error not_contiguous(std::string_view what) {
  return Error::msg(std::string(what) + " has to be contiguous");
}

// The debug text of a whole storage: its variant name and every element,
// "U8([1, 2, 3])". Floats print as their value with at least one decimal.
std::string float_debug(float v) {
  std::string s = tessra_core::detail::display_float(v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string storage_debug_text(const CpuStorage& s) {
  std::string out(tessra_core::to_string(s.dtype()));
  out += "([";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (tessra_core::is_storage_only(s.dtype())) {
    for (uint8_t b : s.bytes()) {
      sep();
      out += std::to_string(b);
    }
  } else {
    tessra_core::visit_computable(
        s,
        [&](const auto& vec) {
          using T = tessra_core::detail::vec_elem_t<decltype(vec)>;
          for (const T& v : vec) {
            sep();
            if constexpr (std::is_integral_v<T>) {
              out += std::to_string(v);
            } else if constexpr (std::is_floating_point_v<T>) {
              out += float_debug(static_cast<float>(v));
            } else {
              out += float_debug(v.to_f32());
            }
          }
        },
        [](DType) {});
  }
  out += "])";
  return out;
}

// ---- the row frame ----

template <class T>
T zero_of() {
  if constexpr (std::is_floating_point_v<T>) {
    return T(0);
  } else {
    return T::from_bits(0);
  }
}

// The elements of a contiguous layout: the storage slice from its start offset
// over its element count; none when the layout is not contiguous.
template <class T>
std::optional<std::span<const T>> contiguous_slice(const Vec<T>& v, const Layout& l) {
  auto offsets = l.contiguous_offsets();
  if (!offsets) return std::nullopt;
  const auto [start, end] = *offsets;
  if (end > v.size() || start > end) {
    throw tessra_core::Panic("row kernel: layout " + tessra_core::to_string(l) +
                             " reaches past a storage of " + std::to_string(v.size()) +
                             " elements");
  }
  return std::span<const T>(v.data() + start, end - start);
}

// Runs row(src_row, dst_row) over every row of length n of src into a
// zero-filled output of the same length, on the work-stealing pool (one item
// per row) or, when parallel is false, in order on this thread.
template <class T, class RowFn>
Vec<T> run_rows(std::span<const T> src, std::size_t n, bool parallel, const RowFn& row) {
  Vec<T> out(src.size());
  std::fill(out.begin(), out.end(), zero_of<T>());
  const std::size_t rows = n == 0 ? 0 : src.size() / n;
  T* dst = out.data();
  auto body = [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      row(src.subspan(r * n, n), std::span<T>(dst + r * n, n));
    }
  };
  if (parallel) {
    tessra_core::global_thread_pool().parallel_for(rows, body);
  } else {
    body(0, rows);
  }
  return out;
}

Result<std::size_t> last_dim(const Layout& l, const std::string& op) {
  if (l.rank() == 0) {
    return tl::unexpected(Error::msg(op + " needs an input with at least one dimension"));
  }
  return l.dims().back();
}

// ---- softmax rows ----

template <class T>
T pick_max(std::span<const T> x) {
  T m = x[0];
  for (std::size_t j = 1; j < x.size(); ++j) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(m) || x[j] > m) m = x[j];
    } else {
      // Widening is exact, so comparing the widened values compares in T.
      const float mf = m.to_f32();
      if (std::isnan(mf) || x[j].to_f32() > mf) m = x[j];
    }
  }
  return m;
}

void softmax_row_f32(std::span<const float> x, std::span<float> y, tessra_core::VecSumKernel sum) {
  const std::size_t n = x.size();
  const float m = pick_max(x);
  for (std::size_t j = 0; j < n; ++j) y[j] = x[j] - m;
  // expf of every difference, vectorised with the library's bits.
  tessra_core::detail::exp_f32_run(std::span<const float>(y.data(), n), y);
  float s = 0.0f;
  sum(y.data(), &s, n);
  for (std::size_t j = 0; j < n; ++j) y[j] /= s;
}

void softmax_row_f64(std::span<const double> x, std::span<double> y) {
  const std::size_t n = x.size();
  const double m = pick_max(x);
  for (std::size_t j = 0; j < n; ++j) y[j] = std::exp(x[j] - m);
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s += y[j];
  for (std::size_t j = 0; j < n; ++j) y[j] /= s;
}

// BF16 / F16: every step rounded to T, the running sum too.
template <class T>
void softmax_row_half(std::span<const T> x, std::span<T> y) {
  const std::size_t n = x.size();
  const float m = pick_max(x).to_f32();
  for (std::size_t j = 0; j < n; ++j) {
    const T d = T::from_f32(x[j].to_f32() - m);
    y[j] = T::from_f32(std::exp(d.to_f32()));
  }
  T s = zero_of<T>();
  for (std::size_t j = 0; j < n; ++j) s = T::from_f32(s.to_f32() + y[j].to_f32());
  const float sf = s.to_f32();
  for (std::size_t j = 0; j < n; ++j) y[j] = T::from_f32(y[j].to_f32() / sf);
}

// ---- RMS rows ----

template <class T>
float widen(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return v.to_f32();
  }
}

template <class T>
void rms_row(std::span<const T> x, std::span<T> y, std::span<const T> w, float eps) {
  const std::size_t n = x.size();
  // Sixteen running sums, so the squares are summed sixteen at a time instead
  // of through one chain of dependent additions; the same order on every
  // processor, so every path gives the same bits.
  constexpr std::size_t kLanes = 16;
  float lane[kLanes] = {};
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float v = widen(x[j + k]);
      lane[k] += v * v;
    }
  }
  for (std::size_t k = 0; j < n; ++j, ++k) {
    const float v = widen(x[j]);
    lane[k] += v * v;
  }
  for (std::size_t w = kLanes / 2; w > 0; w /= 2)
    for (std::size_t k = 0; k < w; ++k) lane[k] += lane[k + w];
  const float q = lane[0];
  const float r = std::sqrt(q / static_cast<float>(n) + eps);
  const std::size_t m = std::min(n, w.size());
  if constexpr (std::is_same_v<T, float>) {
    for (std::size_t j = 0; j < m; ++j) y[j] = (x[j] / r) * w[j];
  } else {
    const float rt = T::from_f32(r).to_f32();
    for (std::size_t j = 0; j < m; ++j) {
      const T t = T::from_f32(x[j].to_f32() / rt);
      y[j] = T::from_f32(w[j].to_f32() * t.to_f32());
    }
  }
}

// ---- layer-norm rows ----

template <class T>
void layer_norm_row(std::span<const T> x, std::span<T> y, std::span<const T> w,
                    std::span<const T> b, float eps) {
  const std::size_t n = x.size();
  float s = 0.0f;
  float q = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const float v = widen(x[j]);
    s += v;
    q += v * v;
  }
  const float nf = static_cast<float>(n);
  const float mean = s / nf;
  // E[x^2] - E[x]^2 cancels: for a constant row it can come out a few ulps
  // below zero, and with a small eps that would turn the whole row into NaN.
  // A variance is never negative, so clamp it (a NaN still passes through).
  const float var = std::max(q / nf - mean * mean, 0.0f);
  const float k = 1.0f / std::sqrt(var + eps);
  const std::size_t m = std::min({n, w.size(), b.size()});
  for (std::size_t j = 0; j < m; ++j) {
    const float v = ((widen(x[j]) - mean) * k) * widen(w[j]) + widen(b[j]);
    if constexpr (std::is_same_v<T, float>) {
      y[j] = v;
    } else {
      y[j] = T::from_f32(v);
    }
  }
}

// ---- sigmoid elements ----

float sigmoid_f32(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
double sigmoid_f64(double x) { return 1.0 / (std::exp(-x) + 1.0); }

template <class T>
T sigmoid_half(T x) {
  const T neg = T::from_bits(static_cast<uint16_t>(x.bits ^ 0x8000u));
  const T e = T::from_f32(std::exp(neg.to_f32()));
  const T d = T::from_f32(e.to_f32() + 1.0f);
  return T::from_f32(1.0f / d.to_f32());
}

template <class T>
std::pair<CpuStorage, Shape> sigmoid_storage(const Vec<T>& v, const Layout& l) {
  std::span<const T> vs(v.data(), v.size());
  Vec<T> out;
  if constexpr (std::is_same_v<T, float>) {
    out = tessra_core::unary_map(vs, l, sigmoid_f32);
  } else if constexpr (std::is_same_v<T, double>) {
    out = tessra_core::unary_map(vs, l, sigmoid_f64);
  } else {
    out = tessra_core::unary_map(vs, l, [](T x) { return sigmoid_half(x); });
  }
  return {CpuStorage::from_vec<T>(std::move(out)), l.shape()};
}

}  // namespace

namespace ops {

// ---- SoftmaxLastDim ----

Result<std::pair<CpuStorage, Shape>> SoftmaxLastDim::cpu_fwd(const CpuStorage& s,
                                                             const Layout& l) const {
  auto frame = [&](const auto& vec, auto row) -> Result<std::pair<CpuStorage, Shape>> {
    using T = tessra_core::detail::vec_elem_t<decltype(vec)>;
    auto src = contiguous_slice(vec, l);
    if (!src) return tl::unexpected(not_contiguous("input"));
    const std::size_t n = TRY(last_dim(l, name()));
    Vec<T> out = run_rows<T>(*src, n, true, row);
    return std::pair<CpuStorage, Shape>(CpuStorage::from_vec<T>(std::move(out)), l.shape());
  };
  switch (s.dtype()) {
    case DType::F32: {
      const tessra_core::VecSumKernel sum = tessra_core::vec_sum_kernel();
      return frame(*s.get_if<float>(), [sum](std::span<const float> x, std::span<float> y) {
        softmax_row_f32(x, y, sum);
      });
    }
    case DType::F64:
      return frame(*s.get_if<double>(), softmax_row_f64);
    case DType::BF16:
      return frame(*s.get_if<bf16>(), softmax_row_half<bf16>);
    case DType::F16:
      return frame(*s.get_if<f16>(), softmax_row_half<f16>);
    default:
      return tl::unexpected(
          Error::msg("unsupported dtype for softmax " + storage_debug_text(s)));
  }
}

Result<std::optional<Tensor>> SoftmaxLastDim::bwd(const Tensor&, const Tensor&,
                                                  const Tensor&) const {
  return tl::unexpected(Error::backward_not_supported(name()));
}

// ---- RmsNorm ----

Result<std::pair<CpuStorage, Shape>> RmsNorm::cpu_fwd(const CpuStorage& s1, const Layout& l1,
                                                      const CpuStorage& s2,
                                                      const Layout& l2) const {
  auto frame = [&](const auto& xv, const auto& wv) -> Result<std::pair<CpuStorage, Shape>> {
    using T = tessra_core::detail::vec_elem_t<decltype(xv)>;
    auto src = contiguous_slice(xv, l1);
    if (!src) return tl::unexpected(not_contiguous("input"));
    auto w = contiguous_slice(wv, l2);
    if (!w) return tl::unexpected(not_contiguous("alpha"));
    const std::size_t n = TRY(last_dim(l1, name()));
    const std::size_t rows = n == 0 ? 0 : src->size() / n;
    const float eps = eps_;
    const std::span<const T> ws = *w;
    Vec<T> out = run_rows<T>(*src, n, rows > 32, [ws, eps](std::span<const T> x, std::span<T> y) {
      rms_row<T>(x, y, ws, eps);
    });
    return std::pair<CpuStorage, Shape>(CpuStorage::from_vec<T>(std::move(out)), l1.shape());
  };
  const DType dt = s1.dtype();
  if (s2.dtype() == dt) {
    switch (dt) {
      case DType::F32: return frame(*s1.get_if<float>(), *s2.get_if<float>());
      case DType::BF16: return frame(*s1.get_if<bf16>(), *s2.get_if<bf16>());
      case DType::F16: return frame(*s1.get_if<f16>(), *s2.get_if<f16>());
      default: break;
    }
  }
  return tl::unexpected(
      Error::msg("unsupported dtype for rmsnorm " + std::string(tessra_core::to_string(dt))));
}

Result<std::pair<std::optional<Tensor>, std::optional<Tensor>>> RmsNorm::bwd(
    const Tensor&, const Tensor&, const Tensor&, const Tensor&) const {
  return tl::unexpected(Error::backward_not_supported(name()));
}

// ---- LayerNorm ----

Result<std::pair<CpuStorage, Shape>> LayerNorm::cpu_fwd(const CpuStorage& s1, const Layout& l1,
                                                        const CpuStorage& s2, const Layout& l2,
                                                        const CpuStorage& s3,
                                                        const Layout& l3) const {
  auto frame = [&](const auto& xv, const auto& wv,
                   const auto& bv) -> Result<std::pair<CpuStorage, Shape>> {
    using T = tessra_core::detail::vec_elem_t<decltype(xv)>;
    auto src = contiguous_slice(xv, l1);
    if (!src) return tl::unexpected(not_contiguous("input"));
    auto w = contiguous_slice(wv, l2);
    if (!w) return tl::unexpected(not_contiguous("alpha"));
    auto b = contiguous_slice(bv, l3);
    if (!b) return tl::unexpected(not_contiguous("beta"));
    const std::size_t n = TRY(last_dim(l1, name()));
    const float eps = eps_;
    const std::span<const T> ws = *w;
    const std::span<const T> bs = *b;
    Vec<T> out = run_rows<T>(*src, n, true, [ws, bs, eps](std::span<const T> x, std::span<T> y) {
      layer_norm_row<T>(x, y, ws, bs, eps);
    });
    return std::pair<CpuStorage, Shape>(CpuStorage::from_vec<T>(std::move(out)), l1.shape());
  };
  const DType dt = s1.dtype();
  if (s2.dtype() == dt && s3.dtype() == dt) {
    switch (dt) {
      case DType::F32:
        return frame(*s1.get_if<float>(), *s2.get_if<float>(), *s3.get_if<float>());
      case DType::BF16:
        return frame(*s1.get_if<bf16>(), *s2.get_if<bf16>(), *s3.get_if<bf16>());
      case DType::F16:
        return frame(*s1.get_if<f16>(), *s2.get_if<f16>(), *s3.get_if<f16>());
      default: break;
    }
  }
  return tl::unexpected(
      Error::msg("unsupported dtype for layernorm " + std::string(tessra_core::to_string(dt))));
}

Result<std::tuple<std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>>>
LayerNorm::bwd(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
               const Tensor&) const {
  return tl::unexpected(Error::backward_not_supported(name()));
}

// ---- Sigmoid ----

Result<std::pair<CpuStorage, Shape>> Sigmoid::cpu_fwd(const CpuStorage& s,
                                                      const Layout& l) const {
  switch (s.dtype()) {
    case DType::F32: return sigmoid_storage(*s.get_if<float>(), l);
    case DType::F64: return sigmoid_storage(*s.get_if<double>(), l);
    case DType::BF16: return sigmoid_storage(*s.get_if<bf16>(), l);
    case DType::F16: return sigmoid_storage(*s.get_if<f16>(), l);
    default: return tl::unexpected(Error::unsupported_dtype_for_op(s.dtype(), name()));
  }
}


Result<std::optional<Tensor>> Sigmoid::bwd(const Tensor&, const Tensor& res,
                                           const Tensor& grad_res) const {
  const Tensor ones = TRY(res.ones_like());
  const Tensor one_minus = TRY(ones.sub(res));
  const Tensor d = TRY(one_minus.mul(res));
  return std::optional<Tensor>(TRY(grad_res.mul(d)));
}

// ---- Sdpa ----

Result<std::pair<CpuStorage, Shape>> Sdpa::cpu_fwd(const CpuStorage&, const Layout&,
                                                   const CpuStorage&, const Layout&,
                                                   const CpuStorage&, const Layout&) const {
  return tl::unexpected(Error::msg("SDPA has no cpu impl"));
}
Result<std::tuple<std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>>>
Sdpa::bwd(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&) const {
  return tl::unexpected(Error::backward_not_supported(name()));
}

}  // namespace ops

// ---- functions ----

Result<Tensor> softmax(const Tensor& xs, Dim dim) {
  const std::size_t d = TRY(dim.to_index(xs.shape(), "softmax"));
  const Tensor max = TRY(xs.max_keepdim(d));
  const Tensor diff = TRY(xs.broadcast_sub(max));
  const Tensor num = TRY(diff.exp());
  const Tensor den = TRY(num.sum_keepdim(d));
  return num.broadcast_div(den);
}

Result<Tensor> log_softmax(const Tensor& xs, Dim dim) {
  const std::size_t d = TRY(dim.to_index(xs.shape(), "log-softmax"));
  const Tensor max = TRY(xs.max_keepdim(d));
  const Tensor diff = TRY(xs.broadcast_sub(max));
  const Tensor e = TRY(diff.exp());
  const Tensor sum = TRY(e.sum_keepdim(d));
  const Tensor log_sum = TRY(sum.log());
  return diff.broadcast_sub(log_sum);
}

Result<Tensor> softmax_last_dim(const Tensor& xs) {
  return xs.apply_op1_no_bwd(ops::SoftmaxLastDim());
}

Result<Tensor> rms_norm(const Tensor& xs, const Tensor& alpha, float eps) {
  const std::size_t hidden = TRY(xs.dim(D::Last));
  const std::size_t len = TRY(alpha.dims1());
  if (hidden != len) {
    return tl::unexpected(Error::msg("shape mismatch in rms-norm " +
                                     tessra_core::to_string(xs.shape()) + " " +
                                     tessra_core::to_string(alpha.shape())));
  }
  return xs.apply_op2_no_bwd(alpha, ops::RmsNorm(eps));
}

Result<Tensor> layer_norm(const Tensor& xs, const Tensor& alpha, const Tensor& beta, float eps) {
  const std::size_t hidden = TRY(xs.dim(D::Last));
  const std::size_t a = TRY(alpha.dims1());
  const std::size_t b = TRY(beta.dims1());
  if (hidden != a || hidden != b) {
    return tl::unexpected(Error::msg(
        "shape mismatch in layer-norm src: " + tessra_core::to_string(xs.shape()) +
        " alpha: " + tessra_core::to_string(alpha.shape()) +
        " beta: " + tessra_core::to_string(beta.shape())));
  }
  return xs.apply_op3_no_bwd(alpha, beta, ops::LayerNorm(eps));
}

Result<Tensor> sigmoid(const Tensor& xs) {
  return xs.apply_op1_arc(std::make_shared<const ops::Sigmoid>());
}

Result<Tensor> silu(const Tensor& xs) { return xs.silu(); }

Result<Tensor> swiglu(const Tensor& xs) {
  const std::vector<Tensor> parts = TRY(xs.chunk(2, D::Last));
  if (parts.size() < 2) {
    return tl::unexpected(Error::msg("swiglu needs a last dimension of at least 2, got shape " +
                                     tessra_core::to_string(xs.shape())));
  }
  const Tensor gate = TRY(parts[0].silu());
  return gate.mul(parts[1]);
}

Result<Tensor> dropout(const Tensor& xs, float drop_p) {
  if (!(drop_p >= 0.0f && drop_p < 1.0f)) {
    return tl::unexpected(Error::msg("dropout probability has to be in [0, 1), got " +
                                     tessra_core::detail::display_float(drop_p)));
  }
  const Tensor draws = TRY(Tensor::rand<float>(0.0f, 1.0f, xs.shape(), xs.device()));
  const double scale = 1.0 / (1.0 - static_cast<double>(drop_p));
  const Tensor p = TRY(Tensor::full<float>(drop_p, Shape(), xs.device()));
  const Tensor threshold = TRY(p.broadcast_as(xs.shape()));
  const Tensor kept = TRY(draws.ge(threshold));
  const Tensor mask = TRY(kept.to_dtype(xs.dtype()));
  const Tensor scaled = TRY(mask * scale);
  return xs.mul(scaled);
}

Result<Tensor> Dropout::forward_t(const Tensor& xs, bool train) const {
  if (train) return dropout(xs, drop_p_);
  return xs;
}

Result<Tensor> leaky_relu(const Tensor& xs, double negative_slope) {
  const Tensor zeros = TRY(xs.zeros_like());
  const Tensor pos = TRY(xs.maximum(zeros));
  const Tensor neg = TRY(xs.minimum(zeros));
  const Tensor scaled = TRY(neg * negative_slope);
  return pos.add(scaled);
}

Result<Tensor> hard_sigmoid(const Tensor& xs) {
  const Tensor shifted = TRY(xs.affine(1.0, 3.0));
  const Tensor scaled = TRY(shifted.affine(1.0 / 6.0, 0.0));
  return scaled.clamp(0.0f, 1.0f);
}

Result<Tensor> mish(const Tensor& xs) {
  const Tensor e = TRY(xs.exp());
  const Tensor sp = TRY(1.0 + e);
  const Tensor l = TRY(sp.log());
  const Tensor t = TRY(l.tanh());
  return xs.mul(t);
}

Result<Tensor> sdpa(const Tensor& q, const Tensor& k, const Tensor& v,
                    const std::optional<Tensor>& mask, bool do_causal, float scale,
                    float softcapping) {
  return q.apply_op3_no_bwd(k, v, ops::Sdpa(mask, scale, softcapping, do_causal));
}

}  // namespace tessra_nn
