// Linear: y = x · weightᵀ + bias, the plain matrix layer.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"

namespace tessra_nn {

using tessra_core::Result;
using tessra_core::Tensor;

// weight is (out, in) and used transposed; bias, when present, is (out).
// Holds shared handles only: copying the layer copies no data. Read-only;
// forward may run on several threads at once.
class Linear final : public tessra_core::Module {
 public:
  Linear(Tensor weight, std::optional<Tensor> bias)
      : weight_(std::move(weight)), bias_(std::move(bias)) {}

  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }

  // x of shape (..., in). Contiguous rank-3 and rank-4 inputs fold their
  // batch dimensions into the rows of one 2-D product; non-contiguous ones go
  // through a batched product with the weight broadcast on the left. Any
  // other rank multiplies directly, so rank 2 works and the rest fail with
  // the matrix product's error. The bias is added with broadcasting.
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
};

// "Linear { weight: <tensor>, bias: None }" / "bias: Some(<tensor>)".
std::string to_string(const Linear& l);

}  // namespace tessra_nn
