// UnquantLinear: the plain linear layer, a floating-point weight [out, in]
// (or a stacked expert weight [experts, out, in]) with an optional bias [out].
#pragma once

#include <optional>

#include "corrin_quant/quant_method.h"

namespace corrin_quant {

class UnquantLinear final : public QuantMethod {
 public:
  // Only UnquantConfig is accepted; both tensors are kept by reference (no
  // copy). Another variant is a programming error (tessra_core::Panic with
  // "internal error: entered unreachable code").
  [[nodiscard]] static Result<UnquantLinear> new_(QuantMethodConfig config);

  std::string debug_text() const override;
  std::string_view name() const override { return "unquant-linear"; }
  bool isq_serde_supported() const override { return true; }
  // The layer's record under `prefix` (the target is not used); see the source.
  Result<std::vector<UqffTensor>> serialize_uqff(std::string_view prefix,
                                                 IsqType target) const override;

  // The weight itself, shared.
  Result<Tensor> dequantize_w() const override { return w_; }
  // x [.., in] times the transposed weight (broadcast, not copied, over the
  // first one or two dimensions of a rank-3 or rank-4 x), plus the bias. The
  // weight's element type is used as it is: the CPU product multiplies F16,
  // F32 and F64 only.
  Result<Tensor> forward_raw(const Tensor& x) const override;
  // Expert-indexed product on a stacked weight [E, out, in]; no bias:
  //   x [N, 1, H] with indices [N, k]      -> [N, k, out]
  //   x [N, K, H] with indices [N, K]      -> [N, K, out]
  //   x [B, S, K, H] with indices [B, S, K] -> [B, S, K, out]
  //   x [B, S, 1, 1, H] with indices [B, S, k] -> [B, S, k, out]
  // Mismatching indices fail with "UnquantLinear::gather_forward: input shape
  // {x dims} does not match indices shape {indices dims}", other inputs with
  // "UnquantLinear::gather_forward: unsupported input shape {x dims}".
  Result<Tensor> gather_forward_raw(const Tensor& x, const Tensor& indices) const override;

  std::optional<DType> quantized_act_type() const override { return std::nullopt; }
  std::pair<DType, Device> dtype_and_device() const override { return {w_.dtype(), w_.device()}; }
  // weight + delta (same shape), same bias.
  Result<QuantMethodPtr> add_delta_w(const Tensor& delta) const override;
  std::optional<std::pair<Tensor, std::optional<Tensor>>> unquant_weight_bias() const override {
    return std::make_pair(w_, b_);
  }
  bool has_bias() const override { return b_.has_value(); }

  // A weight of rank 3 (an expert stack) starts routed statistics with its
  // first dimension as the expert count, any other dense statistics; both for
  // the last dimension's width. Starting again drops what was collected.
  Result<void> begin_track_stats() const override;
  // The importance vector of what was collected, then collection is switched
  // off; without collection fails with "`unquant-linear` is not tracking stats.".
  Result<Tensor> end_track_stats() const override;
  Result<void> process_routed_stats(const Tensor& x, const Tensor& indices) const override {
    return stats_->process_routed(x, indices);
  }
  std::optional<ImatrixStatsSnapshot> stats_snapshot() const override { return stats_->snapshot(); }

  // Whether an accelerator's batched product could take these operands: both
  // of rank 3 with their two innermost dimensions contiguous.
  static bool supports_cublaslt_batch_matmul(const Tensor& a, const Tensor& b);

  const Tensor& weight() const { return w_; }
  const std::optional<Tensor>& bias() const { return b_; }

 private:
  UnquantLinear(Tensor w, std::optional<Tensor> b, std::shared_ptr<ImatrixLayerStats> stats)
      : w_(std::move(w)), b_(std::move(b)), stats_(std::move(stats)) {}

  Tensor w_;
  std::optional<Tensor> b_;
  // Off when built; shared with the layers add_delta_w derives.
  std::shared_ptr<ImatrixLayerStats> stats_;
};

}  // namespace corrin_quant
