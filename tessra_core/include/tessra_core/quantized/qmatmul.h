// The quantized linear layer (QMatMul) and the "qmatmul" operation through
// which it multiplies activations by a quantized weight.
//
// Environment variables (each read once per thread, at that thread's first
// QMatMul built from a block-format weight; a value that is not valid UTF-8
// counts as unset):
//   TESSRA_DEQUANTIZE_ALL      set, not empty and not exactly "0": block-format
//                              weights are dequantized to F32 dense tensors.
//   TESSRA_DEQUANTIZE_ALL_F16  the same rule: dequantized to F16 instead
//                              (TESSRA_DEQUANTIZE_ALL wins when both are set).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "tessra_core/custom_op.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

// The quantized matrix product as a one-input custom operation: applied to
// activations xs (shape (..., k)) it gives xs x w^T (shape (..., n)) for the
// weight w of shape (n, k). F32 activations give F32, BF16 ones are widened
// to f32 for the product and the result narrowed back, F16 ones go through
// the half-precision driver and give F16. Borrows the weight, which must
// outlive the operation. Safe to use from several threads at once.
class QMatMulOp final : public CustomOp1 {
 public:
  explicit QMatMulOp(const QTensor& weight) : weight_(weight) {}

  // "qmatmul".
  std::string name() const override;
  // Fails with "input tensor is not contiguous {layout}", the unexpected-rank
  // error for a weight that is not two-dimensional, "input tensor has only one
  // dimension {layout}", "input tensor {layout} incompatible with {weight
  // shape}" and "Expected f32/f16/bf16", in that order.
  [[nodiscard]] Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s,
                                                             const Layout& l) const override;
  // Quantized weights live on the CPU only: "Cannot call cuda matmul on non
  // cuda QTensor" / "Cannot call metal matmul on non metal QTensor".
  [[nodiscard]] Result<std::pair<CudaStorage, Shape>> cuda_fwd(const CudaStorage& s,
                                                               const Layout& l) const override;
  [[nodiscard]] Result<std::pair<MetalStorage, Shape>> metal_fwd(const MetalStorage& s,
                                                                 const Layout& l) const override;
  // The gradient rule: always the backward-not-supported error for "qmatmul".
  [[nodiscard]] Result<std::optional<Tensor>> bwd(const Tensor& arg, const Tensor& res,
                                                  const Tensor& grad_res) const;

 private:
  const QTensor& weight_;
};

// The weight of a linear layer, kept quantized or held as a dequantized dense
// tensor; decided once, when it is built. Immutable; forward may run on many
// threads at once.
class QMatMul {
 public:
  enum class Kind : uint8_t {
    QTensor,    // multiplied by the "qmatmul" operation
    Tensor,     // dense F32 weight
    TensorF16,  // dense F16 weight
  };

  // F32, F16 and BF16 weights become a dense F32 tensor; block-format weights
  // stay quantized unless the environment asks otherwise (see the top of this
  // file). Errors of the dequantization are returned.
  [[nodiscard]] static Result<QMatMul> from_arc(std::shared_ptr<const QTensor> qtensor);
  [[nodiscard]] static Result<QMatMul> from_qtensor(QTensor qtensor);

  // xs x weight^T. QTensor: the "qmatmul" operation, with no gradient record.
  // Tensor / TensorF16: xs (rank 4 (b1, b2, m, k), rank 3 (b, m, k) or any
  // other rank) times the weight broadcast over xs's batch dimensions and
  // transposed; TensorF16 multiplies in F16 and converts the result back to
  // xs's element type.
  [[nodiscard]] Result<Tensor> forward(const Tensor& xs) const;

  // The weight as an F16 tensor.
  [[nodiscard]] Result<Tensor> dequantize_f16() const;

  // QTensor: the weight's indexed_moe_forward; dense kinds: "Not implemented!".
  [[nodiscard]] Result<Tensor> indexed_moe_forward(const Tensor& x, const Tensor& ids) const;

  Kind kind() const { return kind_; }
  // The quantized weight (Kind::QTensor), else null.
  const std::shared_ptr<const QTensor>& qtensor() const { return qtensor_; }
  // The dense weight (Kind::Tensor, Kind::TensorF16), else none.
  const std::optional<Tensor>& tensor() const { return dense_; }

 private:
  QMatMul(Kind kind, std::shared_ptr<const QTensor> q, std::optional<Tensor> dense)
      : kind_(kind), qtensor_(std::move(q)), dense_(std::move(dense)) {}

  Kind kind_;
  std::shared_ptr<const QTensor> qtensor_;
  std::optional<Tensor> dense_;
};

// Applies the "qmatmul" operation of `weight` to xs without a gradient record.
[[nodiscard]] Result<Tensor> qmatmul(const QTensor& weight, const Tensor& xs);

}  // namespace tessra_core
