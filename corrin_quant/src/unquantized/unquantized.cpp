#include "corrin_quant/unquantized.h"

#include <string>

#include "corrin_quant/utils.h"
#include "tessra_core/shape.h"

namespace corrin_quant {

using tessra_core::Shape;

Result<UnquantLinear> UnquantLinear::new_(QuantMethodConfig config) {
  auto* c = std::get_if<UnquantConfig>(&config);
  if (!c) throw tessra_core::Panic(std::string(kUnreachable));
  return UnquantLinear(std::move(c->w), std::move(c->b), std::make_shared<ImatrixLayerStats>());
}

std::string UnquantLinear::debug_text() const {
  return "UnquantLinear { w: " + tensor_debug_text(w_) + ", b: " + optional_tensor_debug_text(b_) +
         ", stats: " + stats_debug_text(*stats_) + " }";
}

Result<Tensor> UnquantLinear::forward_raw(const Tensor& x) const {
  maybe_init_cublas_lt_wrapper();
  const std::vector<std::size_t>& d = x.dims();
  Tensor w = w_;
  if (d.size() == 3) {
    w = TRY(w_.broadcast_left(Shape{d[0]}));
  } else if (d.size() == 4) {
    w = TRY(w_.broadcast_left(Shape{d[0], d[1]}));
  }
  TRY(stats_->process(x));
  // No accelerator handle exists here, so the product is always the tensor
  // library's batched matmul. The product is formed before the bias is shaped,
  // so a rank-0 input fails in the product instead of in the bias shape.
  const Tensor y = TRY(x.matmul(TRY(w.t())));
  if (!b_) return y;
  const Tensor b = TRY(b_->broadcast_as(y.shape()));
  return y.add(b);
}

namespace {

Error mismatch(const Tensor& x, const Tensor& ids) {
  return Error::msg("UnquantLinear::gather_forward: input shape " + tessra_core::to_string(x.shape()) +
                    " does not match indices shape " + tessra_core::to_string(ids.shape()));
}

}  // namespace

Result<Tensor> UnquantLinear::gather_forward_raw(const Tensor& x, const Tensor& indices) const {
  const auto [n_experts, out, in] = TRY(w_.dims3());
  (void)n_experts;
  (void)in;
  const std::vector<std::size_t>& d = x.dims();
  const std::vector<std::size_t>& id = indices.dims();
  Tensor flat_ids = indices;
  Tensor xs = x;
  std::vector<std::size_t> out_dims;
  if (d.size() == 3 && d[1] == 1) {
    const auto [n, k] = TRY(indices.dims2());
    const std::size_t h = d[2];
    flat_ids = TRY(indices.reshape(Shape{d[0] * k}));
    xs = TRY(TRY(x.broadcast_as(Shape{d[0], k, h})).reshape(Shape{d[0] * k, h}));
    (void)n;
    out_dims = {d[0], k, out};
  } else if (d.size() == 3) {
    if (id.size() != 2 || id[0] != d[0] || id[1] != d[1]) return tl::unexpected(mismatch(x, indices));
    flat_ids = TRY(indices.reshape(Shape{d[0] * d[1]}));
    xs = TRY(x.reshape(Shape{d[0] * d[1], d[2]}));
    out_dims = {d[0], d[1], out};
  } else if (d.size() == 4) {
    if (id.size() != 3 || id[0] != d[0] || id[1] != d[1] || id[2] != d[2]) {
      return tl::unexpected(mismatch(x, indices));
    }
    flat_ids = TRY(indices.reshape(Shape{d[0] * d[1] * d[2]}));
    xs = TRY(x.reshape(Shape{d[0] * d[1] * d[2], d[3]}));
    out_dims = {d[0], d[1], d[2], out};
  } else if (d.size() == 5 && d[2] == 1 && d[3] == 1) {
    if (id.size() != 3) {
      return tl::unexpected(Error::unexpected_rank(3, id.size(), indices.shape()));
    }
    const std::size_t k = id[2];
    const std::size_t bs = d[0] * d[1];
    const std::size_t h = d[4];
    flat_ids = TRY(indices.reshape(Shape{bs * k}));
    xs = TRY(TRY(TRY(x.reshape(Shape{bs, h})).unsqueeze(1)).broadcast_as(Shape{bs, k, h}));
    xs = TRY(xs.reshape(Shape{bs * k, h}));
    out_dims = {d[0], d[1], k, out};
  } else {
    return tl::unexpected(Error::msg("UnquantLinear::gather_forward: unsupported input shape " +
                                     tessra_core::to_string(x.shape())));
  }
  const Tensor selected = TRY(w_.index_select(flat_ids, 0));    // [M, out, in]
  const Tensor wt = TRY(selected.transpose(1, 2));              // [M, in, out]
  const Tensor y = TRY(TRY(xs.unsqueeze(1)).matmul(wt));        // [M, 1, out]
  const Tensor y2 = TRY(y.squeeze(1));
  return y2.reshape(Shape{out_dims});
}

// "{prefix}.weight.format" (U8 scalar 1, the plain layer's format tag),
// "{prefix}.weight" in its own type and shape, and "{prefix}.bias" when there
// is one.
Result<std::vector<UqffTensor>> UnquantLinear::serialize_uqff(std::string_view prefix,
                                                              IsqType) const {
  const std::string p(prefix);
  std::vector<UqffTensor> out;
  out.push_back(UqffTensor::u8_scalar(p + ".weight.format", 1));
  out.push_back(TRY(UqffTensor::from_tensor(p + ".weight", w_)));
  if (b_) out.push_back(TRY(UqffTensor::from_tensor(p + ".bias", *b_)));
  return out;
}

Result<QuantMethodPtr> UnquantLinear::add_delta_w(const Tensor& delta) const {
  Tensor w = TRY(w_.add(delta));
  return std::make_shared<const UnquantLinear>(UnquantLinear(std::move(w), b_, stats_));
}

Result<void> UnquantLinear::begin_track_stats() const {
  const std::vector<std::size_t>& d = w_.dims();
  if (d.size() == 3) return stats_->enable_routed(d[0], d[2], w_.device());
  return stats_->enable(d.empty() ? 0 : d.back(), w_.device());
}

Result<Tensor> UnquantLinear::end_track_stats() const {
  if (!stats_->is_enabled()) {
    return tl::unexpected(Error::msg("`" + std::string(name()) + "` is not tracking stats."));
  }
  Result<Tensor> imatrix = stats_->compute_imatrix();
  stats_->clear();
  return imatrix;
}

bool UnquantLinear::supports_cublaslt_batch_matmul(const Tensor& a, const Tensor& b) {
  auto ok = [](const Tensor& t) {
    return t.rank() == 3 && t.stride()[2] == 1 && t.stride()[1] == t.dims()[2];
  };
  return ok(a) && ok(b);
}

}  // namespace corrin_quant
