#include "corrin_quant/gguf.h"

#include <string>

#include "corrin_quant/unquantized.h"
#include "tessra_core/shape.h"

namespace corrin_quant {

using tessra_core::Shape;

// --- GgufWeight ---

Result<GgufWeight> GgufWeight::from_arc(std::shared_ptr<const QTensor> q) {
  const tessra_core::QMatMul m = TRY(tessra_core::QMatMul::from_arc(std::move(q)));
  return GgufWeight(m.kind(), m.qtensor(), m.tensor());
}

GgufWeight GgufWeight::quantized(std::shared_ptr<const QTensor> q) {
  return GgufWeight(Kind::QTensor, std::move(q), std::nullopt);
}

GgufWeight GgufWeight::dense(Tensor t) {
  const Kind k = t.dtype() == DType::F16 ? Kind::TensorF16 : Kind::Tensor;
  return GgufWeight(k, nullptr, std::move(t));
}

const std::vector<std::size_t>& GgufWeight::dims() const {
  return kind_ == Kind::QTensor ? q_->shape().dims() : dense_->dims();
}

Result<Tensor> GgufWeight::forward(const Tensor& xs) const {
  if (kind_ == Kind::QTensor) return tessra_core::qmatmul(*q_, xs);
  const Tensor& w = *dense_;
  Tensor rhs = w;
  const std::vector<std::size_t>& d = xs.dims();
  if (d.size() == 4) {
    rhs = TRY(w.broadcast_left(Shape{d[0], d[1]}));
  } else if (d.size() == 3) {
    rhs = TRY(w.broadcast_left(Shape{d[0]}));
  }
  rhs = TRY(rhs.t());
  if (kind_ == Kind::Tensor) return xs.matmul(rhs);
  const Tensor y = TRY(TRY(xs.to_dtype(DType::F16)).matmul(rhs));
  return y.to_dtype(xs.dtype());
}

Result<Tensor> GgufWeight::dequantize_f16() const {
  switch (kind_) {
    case Kind::QTensor:
      return q_->dequantize_f16(q_->device());
    case Kind::Tensor:
      return dense_->to_dtype(DType::F16);
    case Kind::TensorF16:
      return *dense_;
  }
  throw tessra_core::Panic("GgufWeight kind out of range");
}

std::string GgufWeight::debug_text() const {
  switch (kind_) {
    case Kind::QTensor:
      return "QTensor(" + tessra_core::to_string(*q_) + ")";
    case Kind::Tensor:
      return "Tensor(" + tensor_debug_text(*dense_) + ")";
    case Kind::TensorF16:
      return "TensorF16(" + tensor_debug_text(*dense_) + ")";
  }
  throw tessra_core::Panic("GgufWeight kind out of range");
}

// --- GgufMatMul ---

Result<GgufMatMul> GgufMatMul::new_(QuantMethodConfig config) {
  auto* c = std::get_if<GgufConfig>(&config);
  if (!c) throw tessra_core::Panic(std::string(kUnreachable));
  GgufWeight w = TRY(GgufWeight::from_arc(std::move(c->q_weight)));
  return GgufMatMul(std::move(w), std::move(c->b), std::make_shared<ImatrixLayerStats>());
}

GgufMatMul GgufMatMul::from_qtensor(QTensor q, std::optional<Tensor> b) {
  return GgufMatMul(GgufWeight::quantized(std::make_shared<const QTensor>(std::move(q))),
                    std::move(b), std::make_shared<ImatrixLayerStats>());
}

std::string GgufMatMul::debug_text() const {
  return "GgufMatMul { w: " + w_.debug_text() + ", b: " + optional_tensor_debug_text(b_) +
         ", stats: " + stats_debug_text(*stats_) + " }";
}

// "{prefix}.weight.format" (U8 scalar 0, the GGUF layer's format tag),
// "{prefix}.weight" (the GGML block bytes as U8), "{prefix}.weight.dtype" (U32
// scalar: the GGML type code), "{prefix}.weight.shape" (U32 per dimension) and
// "{prefix}.bias" when there is one. A dense weight is stored as GGML BF16, F16
// or F32 blocks by its element type.
Result<std::vector<UqffTensor>> GgufMatMul::serialize_uqff(std::string_view prefix, IsqType) const {
  std::shared_ptr<const QTensor> q = w_.qtensor();
  if (w_.kind() != GgufWeight::Kind::QTensor) {
    const Tensor& w = *w_.tensor();
    const tessra_core::GgmlDType g = w.dtype() == DType::BF16  ? tessra_core::GgmlDType::BF16
                                     : w.dtype() == DType::F16 ? tessra_core::GgmlDType::F16
                                                               : tessra_core::GgmlDType::F32;
    q = std::make_shared<const QTensor>(TRY(QTensor::quantize(TRY(w.to_dtype(DType::F32)), g)));
  }
  const std::span<const uint8_t> bytes = TRY(q->data());
  std::vector<uint32_t> dims;
  for (std::size_t d : q->shape().dims()) dims.push_back(static_cast<uint32_t>(d));
  const std::string p(prefix);
  std::vector<UqffTensor> out;
  out.push_back(UqffTensor::u8_scalar(p + ".weight.format", 0));
  out.push_back(UqffTensor::u8_bytes(p + ".weight", std::vector<uint8_t>(bytes.begin(), bytes.end())));
  out.push_back(UqffTensor::u32_scalar(p + ".weight.dtype", tessra_core::ggml_type_code(q->dtype())));
  out.push_back(UqffTensor::u32_list(p + ".weight.shape", dims));
  if (b_) out.push_back(TRY(UqffTensor::from_tensor(p + ".bias", *b_)));
  return out;
}

Result<Tensor> GgufMatMul::dequantize_w() const {
  const Tensor w16 = TRY(w_.dequantize_f16());
  return w16.to_dtype(DType::F32);
}

Result<Tensor> GgufMatMul::add_bias(const Tensor& y) const {
  if (!b_) return y;
  // A GGUF bias is stored as F32 while the product comes back in the caller's
  // type; bring the bias to that type so BF16/F16 activations can be biased.
  if (b_->dtype() != y.dtype()) return y.broadcast_add(TRY(b_->to_dtype(y.dtype())));
  return y.broadcast_add(*b_);
}

Result<Tensor> GgufMatMul::forward_raw(const Tensor& x) const {
  TRY(stats_->process(x));
  const DType t = x.dtype();
  const Tensor xf = t == DType::F32 ? x : TRY(x.to_dtype(DType::F32));
  Tensor y = TRY(w_.forward(xf));
  if (t != DType::F32) y = TRY(y.to_dtype(t));
  return add_bias(y);
}

Result<Tensor> GgufMatMul::gather_forward_raw(const Tensor& x, const Tensor& indices) const {
  const Tensor y = TRY(cpu_indexed_moe_forward(*this, x, indices));
  return add_bias(y);
}

std::shared_ptr<const QTensor> GgufMatMul::get_qtensor() const {
  return w_.kind() == GgufWeight::Kind::QTensor ? w_.qtensor() : nullptr;
}

std::optional<DType> GgufMatMul::quantized_act_type() const {
  if (w_.kind() == GgufWeight::Kind::QTensor && w_.qtensor()->device().is_cpu()) {
    return std::nullopt;
  }
  return DType::F32;
}

std::pair<DType, Device> GgufMatMul::dtype_and_device() const {
  if (w_.kind() == GgufWeight::Kind::QTensor) return {DType::F32, w_.qtensor()->device()};
  return {w_.tensor()->dtype(), w_.tensor()->device()};
}

Result<QuantMethodPtr> GgufMatMul::add_delta_w(const Tensor& delta) const {
  if (w_.kind() == GgufWeight::Kind::QTensor) {
    const QTensor& q = *w_.qtensor();
    const Tensor w = TRY(q.dequantize(q.device()));
    const Tensor sum = TRY(w.add(delta));
    QTensor requant = TRY(QTensor::quantize(sum, q.dtype()));
    return std::make_shared<const GgufMatMul>(GgufMatMul(
        GgufWeight::quantized(std::make_shared<const QTensor>(std::move(requant))), b_, stats_));
  }
  Tensor sum = TRY(w_.tensor()->add(delta));
  return std::make_shared<const GgufMatMul>(GgufMatMul(GgufWeight::dense(std::move(sum)), b_, stats_));
}

Result<void> GgufMatMul::begin_track_stats() const {
  const std::vector<std::size_t>& d = w_.dims();
  const Device device = dtype_and_device().second;
  if (d.empty()) throw tessra_core::Panic("GgufMatMul weight without dimensions");
  if (d.size() == 3) return stats_->enable_routed(d[0], d[2], device);
  return stats_->enable(d.back(), device);
}

Result<Tensor> GgufMatMul::end_track_stats() const {
  if (!stats_->is_enabled()) {
    return tl::unexpected(Error::msg("`" + std::string(name()) + "` is not tracking stats."));
  }
  Result<Tensor> imatrix = stats_->compute_imatrix();
  stats_->clear();
  return imatrix;
}

Result<Tensor> cpu_indexed_moe_forward(const GgufMatMul& layer, const Tensor& x,
                                       const Tensor& indices) {
  const GgufWeight& w = layer.weight();
  Tensor stack = w.kind() == GgufWeight::Kind::QTensor ? TRY(w.qtensor()->dequantize(x.device()))
                                                       : *w.tensor();
  const UnquantLinear plain = TRY(UnquantLinear::new_(UnquantConfig{std::move(stack), std::nullopt}));
  return plain.gather_forward_raw(x, indices);
}

}  // namespace corrin_quant
