// The CPU rotary kernel: rotates every head vector of a (batch, heads, seq,
// head_dim) tensor pair by pair with rows of cos / sin tables. Never changes
// its input (the _owned forms excepted); returns a contiguous tensor of the
// input's shape and type.
#pragma once

#include <optional>
#include <utility>

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::layers::rotary_kernel {

using tessra_core::Result;
using tessra_core::Tensor;

// Pairs (i, i + n) when half_split, else (2i, 2i + 1), i < n, for tables of n
// columns: (a, b) becomes (a*c - b*s, a*s + b*c); elements from 2n on are
// copied. With positions (a CPU U32 tensor of batch*seq values) the row of
// step t of sequence b is positions[b*seq + t]; without, tables of seq or
// batch*seq rows are read by step (or by sequence and step). Arithmetic is in
// the element type (BF16, F16, F32, F64); rows of a large tensor run on the
// work-stealing pool, a small one on the calling thread.
[[nodiscard]] Result<Tensor> apply_rotary_q(const Tensor& x, const Tensor& cos, const Tensor& sin,
                                            const std::optional<Tensor>& positions,
                                            bool half_split);

// Both rotations, run concurrently when they are large; q and k must share element type, batch,
// sequence length and head dimension (head counts may differ).
[[nodiscard]] Result<std::pair<Tensor, Tensor>> apply_rotary_qk(
    const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin,
    const std::optional<Tensor>& positions, bool half_split);

// The same rotations written over the input's own elements when it is
// contiguous and shares no storage with the tables (else into a new tensor).
// Only for a tensor nobody else can see, such as an operation's fresh result:
// any other handle on its storage would see the rotated values.
[[nodiscard]] Result<Tensor> apply_rotary_q_owned(Tensor x, const Tensor& cos, const Tensor& sin,
                                                  const std::optional<Tensor>& positions,
                                                  bool half_split);
[[nodiscard]] Result<std::pair<Tensor, Tensor>> apply_rotary_qk_owned(
    Tensor q, Tensor k, const Tensor& cos, const Tensor& sin,
    const std::optional<Tensor>& positions, bool half_split);

// apply_rotary_qk without positions.
[[nodiscard]] Result<std::pair<Tensor, Tensor>> apply_rotary_qk_preselected(
    const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin, bool half_split);

}  // namespace corrin_core::layers::rotary_kernel
