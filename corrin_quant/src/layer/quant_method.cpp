#include "corrin_quant/quant_method.h"

#include "tessra_core/shape.h"

namespace corrin_quant {

namespace {

// Converts x to the layer's wanted type around `raw` and the product back.
template <class Raw>
Result<Tensor> with_act_type(const QuantMethod& layer, const Tensor& x, Raw&& raw) {
  const std::optional<DType> want = layer.quantized_act_type();
  if (!want) return raw(x);
  const DType original = x.dtype();
  const Tensor converted = TRY(x.to_dtype(*want));
  const Tensor y = TRY(raw(converted));
  return y.to_dtype(original);
}

}  // namespace

Result<std::vector<UqffTensor>> QuantMethod::serialize_uqff(std::string_view, IsqType target) const {
  return tl::unexpected(Error::msg("`" + std::string(name()) +
                                   "` does not support UQFF serialization for " +
                                   std::string(to_string(target)) + "."));
}

Result<Tensor> QuantMethod::forward(const Tensor& x) const {
  return with_act_type(*this, x, [this](const Tensor& a) { return forward_raw(a); });
}

Result<Tensor> QuantMethod::gather_forward(const Tensor& x, const Tensor& indices) const {
  return with_act_type(*this, x,
                       [&, this](const Tensor& a) { return gather_forward_raw(a, indices); });
}

Result<Tensor> QuantMethod::gather_forward_raw(const Tensor&, const Tensor&) const {
  return tl::unexpected(Error::msg(std::string(name()) +
                                   " does not support `gather_forward`. Please raise an issue."));
}

Result<void> QuantMethod::begin_track_stats() const {
  return tl::unexpected(Error::msg("`" + std::string(name()) + "` does not support tracking stats."));
}

Result<Tensor> QuantMethod::end_track_stats() const {
  return tl::unexpected(Error::msg("`" + std::string(name()) + "` does not support tracking stats."));
}

Result<void> QuantMethod::process_routed_stats(const Tensor&, const Tensor&) const { return {}; }

std::string tensor_debug_text(const Tensor& t) {
  return "Tensor[" + tessra_core::to_string(t.shape()) + "; " +
         std::string(tessra_core::to_string(t.dtype())) + "]";
}

std::string stats_debug_text(const ImatrixLayerStats& stats) {
  if (!stats.is_enabled()) return "Off";
  return stats.snapshot() ? "Dense" : "Routed";
}

std::string optional_tensor_debug_text(const std::optional<Tensor>& t) {
  return t ? "Some(" + tensor_debug_text(*t) + ")" : std::string("None");
}

}  // namespace corrin_quant
