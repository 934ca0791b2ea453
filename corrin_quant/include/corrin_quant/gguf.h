// GgufMatMul: the linear layer whose weight stays in a GGML block format,
// usually exactly as read from a GGUF file. Every projection of the GGUF text
// models multiplies through it.
#pragma once

#include <memory>
#include <optional>

#include "corrin_quant/quant_method.h"
#include "tessra_core/quantized/qmatmul.h"

namespace corrin_quant {

// The weight of a GGUF layer in one of three forms: the shared quantized
// tensor, a dense F32 tensor or a dense F16 tensor. Unlike
// tessra_core::QMatMul it can also be built directly in each form (a freshly
// quantized tensor must stay quantized whatever its type, and a merged dense
// weight keeps its form). Immutable; forward may run on many threads at once.
class GgufWeight {
 public:
  using Kind = tessra_core::QMatMul::Kind;

  // The form tessra_core::QMatMul::from_arc chooses for the tensor (F32, F16 and
  // BF16 tensors, and every tensor when a dequantize-all variable is set,
  // become dense); errors of the dequantization are returned.
  [[nodiscard]] static Result<GgufWeight> from_arc(std::shared_ptr<const QTensor> q);
  // The quantized form, whatever the tensor's type.
  static GgufWeight quantized(std::shared_ptr<const QTensor> q);
  // The dense form: TensorF16 for an F16 tensor, Tensor otherwise.
  static GgufWeight dense(Tensor t);

  Kind kind() const { return kind_; }
  const std::shared_ptr<const QTensor>& qtensor() const { return q_; }
  const std::optional<Tensor>& tensor() const { return dense_; }
  // The weight's dimensions.
  const std::vector<std::size_t>& dims() const;

  // xs [.., in] times the transposed weight: the quantized product for the
  // quantized form; for the dense forms the weight is broadcast over the first
  // one (rank-3 xs) or two (rank-4 xs) dimensions, and TensorF16 multiplies in
  // F16 and converts back to xs's type.
  [[nodiscard]] Result<Tensor> forward(const Tensor& xs) const;
  // The weight as an F16 tensor.
  [[nodiscard]] Result<Tensor> dequantize_f16() const;

  // "QTensor(QTensor[[out, in]; Q4K])", "Tensor(Tensor[[out, in]; F32])", ...
  std::string debug_text() const;

 private:
  GgufWeight(Kind kind, std::shared_ptr<const QTensor> q, std::optional<Tensor> dense)
      : kind_(kind), q_(std::move(q)), dense_(std::move(dense)) {}

  Kind kind_;
  std::shared_ptr<const QTensor> q_;
  std::optional<Tensor> dense_;
};

class GgufMatMul final : public QuantMethod {
 public:
  // Only GgufConfig is accepted (another variant: tessra_core::Panic with
  // "internal error: entered unreachable code"). The weight is
  // GgufWeight::from_arc of the tensor; its error is returned.
  [[nodiscard]] static Result<GgufMatMul> new_(QuantMethodConfig config);
  // The tensor stays the quantized weight, whatever its type; never fails.
  static GgufMatMul from_qtensor(QTensor q, std::optional<Tensor> b);

  std::string debug_text() const override;
  std::string_view name() const override { return "gguf"; }
  bool isq_serde_supported() const override { return true; }
  // The layer's record under `prefix` (the target is not used); see the source.
  Result<std::vector<UqffTensor>> serialize_uqff(std::string_view prefix,
                                                 IsqType target) const override;

  // The weight as F32 values that passed through F16.
  Result<Tensor> dequantize_w() const override;
  // x's statistics aside, x is converted to F32 when it is not, multiplied,
  // the product converted back to x's type, and the bias added.
  Result<Tensor> forward_raw(const Tensor& x) const override;
  // cpu_indexed_moe_forward, then the bias.
  Result<Tensor> gather_forward_raw(const Tensor& x, const Tensor& indices) const override;
  std::shared_ptr<const QTensor> get_qtensor() const override;
  // None for a quantized weight on the CPU, F32 otherwise.
  std::optional<DType> quantized_act_type() const override;
  // F32 and the storage's device for a quantized weight; the tensor's type and
  // device for a dense one.
  std::pair<DType, Device> dtype_and_device() const override;
  // weight + delta in the weight's own form; a quantized weight is
  // dequantized, summed and quantized again to its own type.
  Result<QuantMethodPtr> add_delta_w(const Tensor& delta) const override;
  bool has_bias() const override { return b_.has_value(); }

  // A weight of rank 3 (an expert stack) starts routed statistics with its
  // first dimension as the expert count, any other dense statistics; both for
  // the last dimension's width. Starting again drops what was collected.
  Result<void> begin_track_stats() const override;
  // The importance vector of what was collected, then collection is switched
  // off; without collection fails with "`gguf` is not tracking stats.".
  Result<Tensor> end_track_stats() const override;
  Result<void> process_routed_stats(const Tensor& x, const Tensor& indices) const override {
    return stats_->process_routed(x, indices);
  }
  std::optional<ImatrixStatsSnapshot> stats_snapshot() const override { return stats_->snapshot(); }

  // y plus the bias broadcast over y's leading dimensions, or y unchanged.
  [[nodiscard]] Result<Tensor> add_bias(const Tensor& y) const;

  const GgufWeight& weight() const { return w_; }
  const std::optional<Tensor>& bias() const { return b_; }

 private:
  GgufMatMul(GgufWeight w, std::optional<Tensor> b, std::shared_ptr<ImatrixLayerStats> stats)
      : w_(std::move(w)), b_(std::move(b)), stats_(std::move(stats)) {}

  GgufWeight w_;
  std::optional<Tensor> b_;
  // Off when built; shared with the layers add_delta_w derives.
  std::shared_ptr<ImatrixLayerStats> stats_;
};

// The expert-indexed product of a layer whose weight is a stack [E, out, in]:
// the stack (dequantized to F32 on x's device when quantized) as a plain
// layer's gather_forward_raw, with its shape rules and errors. The whole stack
// is dequantized on every call.
[[nodiscard]] Result<Tensor> cpu_indexed_moe_forward(const GgufMatMul& layer, const Tensor& x,
                                                     const Tensor& indices);

}  // namespace corrin_quant
