#include "attention/sinks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attention/naive.h"

namespace corrin_core::attention {
namespace {

using tessra_core::DType;
using tessra_core::Error;

std::string shape_text(const Tensor& t) {
  std::string s = "[";
  for (std::size_t i = 0; i < t.dims().size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(t.dims()[i]);
  }
  return s + "]";
}

}  // namespace

Result<Tensor> softmax_with_sinks(const Tensor& logits, const Tensor& sinks,
                                  const std::optional<Tensor>& mask) {
  if (logits.rank() != 4)
    return tl::unexpected(Error::msg(
        "softmax_with_sinks: expected logits to have 4 dims [b, h, q, k], got " +
        std::to_string(logits.rank())));
  const std::size_t H = logits.dims()[1];
  if (sinks.rank() != 1 || sinks.dims()[0] != H)
    return tl::unexpected(Error::msg("softmax_with_sinks: expected sinks shape [" +
                                     std::to_string(H) + "], got " + shape_text(sinks)));
  Tensor x = logits;
  if (mask) x = TRY(x.broadcast_add(*mask));
  const DType out_dtype = x.dtype();
  const Tensor xf = TRY(TRY(x.to_dtype(DType::F32)).contiguous());
  const std::vector<float> z = TRY(TRY(sinks.to_dtype(DType::F32)).to_vec1<float>());
  const auto& d = xf.dims();
  const std::size_t B = d[0], Q = d[2], K = d[3];
  tessra_core::Vec<float> out(B * H * Q * K);
  {
    auto guard = xf.storage();
    const auto* v = guard->get_if<tessra_core::CpuStorage>();
    if (v == nullptr) return tl::unexpected(Error::msg("softmax_with_sinks: expected CPU storage"));
    const float* src = v->get_if<float>()->data() + xf.layout().start_offset();
    for (std::size_t row = 0; row < B * H * Q; ++row) {
      const float zh = z[(row / Q) % H];
      const float* s = src + row * K;
      float* o = out.data() + row * K;
      float m = zh;
      for (std::size_t j = 0; j < K; ++j) m = std::max(m, s[j]);
      float sum = std::exp(zh - m);
      for (std::size_t j = 0; j < K; ++j) {
        o[j] = std::exp(s[j] - m);
        sum += o[j];
      }
      const float inv = 1.0f / sum;
      for (std::size_t j = 0; j < K; ++j) o[j] *= inv;
    }
  }
  const Tensor r = TRY(Tensor::from_vec(std::move(out), xf.shape(), tessra_core::Device::cpu()));
  return r.to_dtype(out_dtype);
}

Result<Tensor> sinks_attn_cpu(const Tensor& q, const Tensor& k, const Tensor& v,
                              const Tensor& sinks, const std::optional<Tensor>& mask, float scale,
                              std::size_t n_kv_groups) {
  const Tensor kr = TRY(repeat_kv(k, n_kv_groups));
  const Tensor vr = TRY(repeat_kv(v, n_kv_groups));
  const Tensor kt = TRY(kr.t());
  Tensor s = TRY(q.matmul(kt));
  s = TRY(s * double(scale));
  const Tensor p = TRY(softmax_with_sinks(s, sinks, mask));
  return p.matmul(vr);
}

namespace sinks {

Result<Tensor> sinks_attn(const Tensor& q, const Tensor& k_in, const Tensor& v_in,
                          const Tensor& sinks, const std::optional<Tensor>& mask,
                          const FlashParams* fp, const SdpaParams& params) {
  auto [B, H, S, D] = TRY(q.dims4());
  Tensor k = k_in, v = v_in;
  if (k.dtype() != q.dtype()) {
    k = TRY(k.to_dtype(q.dtype()));
    v = TRY(v.to_dtype(q.dtype()));
  }
  const auto loc = device_location(q.device());
  const FlashParams::PerDevice* kmap = nullptr;
  if (fp != nullptr) {
    kmap = params.sliding_window && fp->cumulative_seqlens_k_sliding
               ? &*fp->cumulative_seqlens_k_sliding
               : &fp->cumulative_seqlens_k;
  }
  // Keys in the head-major layout of an ordinary cache (a batch axis longer
  // than 1) cannot be cut by cumulative positions: they take whole-batch
  // processing with the mask.
  const bool packed = k.rank() == 3 || (k.rank() == 4 && k.dims()[0] == 1);
  const bool per_sequence = B >= 2 && kmap != nullptr && kmap->count(loc) != 0 && packed;
  if (!per_sequence)
    return sinks_attn_cpu(q, k, v, sinks, mask, params.softmax_scale, params.n_kv_groups);

  // Packed keys: (T, Hkv, D), or (1, Hkv, T, D) turned into that form.
  if (k.rank() == 4) {
    k = TRY(TRY(k.squeeze(0)).transpose(0, 1));
    v = TRY(TRY(v.squeeze(0)).transpose(0, 1));
  }
  const auto qit = fp->cumulative_seqlens_q.find(loc);
  if (qit == fp->cumulative_seqlens_q.end())
    return tl::unexpected(Error::msg("sinks attention: no query lengths for the device"));
  const std::vector<uint32_t> cq = TRY(qit->second.to_vec1<uint32_t>());
  const std::vector<uint32_t> ck = TRY(kmap->at(loc).to_vec1<uint32_t>());
  if (cq.size() < B + 1 || ck.size() < B + 1)
    return tl::unexpected(Error::msg("sinks attention: cumulative lengths shorter than the batch"));
  std::vector<Tensor> outs;
  for (std::size_t i = 0; i < B; ++i) {
    const std::size_t ql = cq[i + 1] - cq[i];
    const std::size_t ks = ck[i], kl = ck[i + 1] - ck[i];
    const Tensor qi = TRY(TRY(q.narrow(0, i, 1)).narrow(2, 0, ql));
    const Tensor ki = TRY(TRY(TRY(k.narrow(0, ks, kl)).transpose(0, 1)).unsqueeze(0));
    const Tensor vi = TRY(TRY(TRY(v.narrow(0, ks, kl)).transpose(0, 1)).unsqueeze(0));
    Tensor oi = TRY(sinks_attn_cpu(qi, ki, vi, sinks, std::nullopt, params.softmax_scale,
                                   params.n_kv_groups));
    if (ql < S) {
      const Tensor pad = TRY(Tensor::zeros(tessra_core::Shape{1, H, S - ql, D}, q.dtype(), q.device()));
      oi = TRY(Tensor::cat({oi, pad}, 2));
    }
    outs.push_back(std::move(oi));
  }
  return Tensor::cat(std::span<const Tensor>(outs), 0);
}

}  // namespace sinks
}  // namespace corrin_core::attention
