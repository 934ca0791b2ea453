// The batched matrix product the dense forms of the quantized linear layer
// need, written against the storage layer (the tensor-level product is not
// part of the library yet). No gradient record is made.
#pragma once

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace tessra_core::detail {

// lhs (..., m, k) times rhs (..., k, n) under the batched product's rules:
// both ranks at least 2 and equal, else "shape mismatch in matmul, lhs: {},
// rhs: {}"; k = 0 or an empty result gives zeros of the result shape; then the
// depths and the batch products must agree (same message); then the storage
// product's element-type and striding errors. Operands are read through their
// layouts (transposed and broadcast views included), never copied.
[[nodiscard]] Result<Tensor> dense_matmul(const Tensor& lhs, const Tensor& rhs);

}  // namespace tessra_core::detail
