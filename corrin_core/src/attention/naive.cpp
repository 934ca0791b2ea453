#include "attention/naive.h"

#include <vector>

#include "tessra_nn/ops.h"

namespace corrin_core::attention {
namespace {

using tessra_core::DType;

Result<Tensor> naive_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                               const std::optional<Tensor>& mask, const SdpaParams& params) {
  const Tensor kt = TRY(k.t());
  Tensor s = TRY(q.matmul(kt));
  s = TRY(s * double(params.softmax_scale));
  if (params.softcap) {
    const double c = *params.softcap;
    s = TRY(s / c);
    s = TRY(s.tanh());
    s = TRY(s * c);
  }
  if (mask) s = TRY(s.broadcast_add(*mask));
  const DType t = s.dtype();
  if (t == DType::BF16 || t == DType::F16) s = TRY(s.to_dtype(DType::F32));
  Tensor p = TRY(tessra_nn::softmax_last_dim(s));
  if (p.dtype() != t) p = TRY(p.to_dtype(t));
  return p.matmul(v);
}

}  // namespace

Result<Tensor> repeat_kv(const Tensor& x, std::size_t n_rep) {
  if (n_rep == 1) return x;
  auto [b, hkv, l, d] = TRY(x.dims4());
  std::vector<Tensor> parts(n_rep, x);
  const Tensor cat = TRY(Tensor::cat(std::span<const Tensor>(parts), 2));
  return cat.reshape(tessra_core::Shape{b, hkv * n_rep, l, d});
}

Result<Tensor> chunked_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                 const std::optional<Tensor>& mask, const SdpaParams& /*params*/,
                                 const AttentionFn& f) {
  const std::size_t lq = TRY(q.dim(2));
  if (lq <= kAttentionChunkRows) return f(q, k, v, mask);
  std::vector<Tensor> outs;
  for (std::size_t s = 0; s < lq; s += kAttentionChunkRows) {
    const std::size_t len = std::min(kAttentionChunkRows, lq - s);
    const Tensor qc = TRY(q.narrow(2, s, len));
    std::optional<Tensor> mc;
    if (mask) {
      // rank 2 narrows axis 0, rank 3 axis 1, rank 4 and above axis 2 (rank 0
      // and 1 wrap to a large number and take axis 2, which fails).
      const std::size_t axis = std::min<std::size_t>(mask->rank() - 2, 2);
      mc = TRY(mask->narrow(axis, s, len));
    }
    outs.push_back(TRY(f(qc, k, v, mc)));
  }
  return Tensor::cat(std::span<const Tensor>(outs), 2);
}

Result<Tensor> naive_sdpa(const Tensor& q, const Tensor& k, const Tensor& v,
                          const std::optional<Tensor>& mask, const SdpaParams& params) {
  return chunked_attention(
      q, k, v, mask, params,
      [&params](const Tensor& qc, const Tensor& kc, const Tensor& vc,
                const std::optional<Tensor>& mc) { return naive_attention(qc, kc, vc, mc, params); });
}

}  // namespace corrin_core::attention
