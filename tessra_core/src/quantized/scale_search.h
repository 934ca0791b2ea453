// Scale searches of the K-quant encoders: for one small group of values, find
// the scale (and for the asymmetric formats the minimum) that minimises a
// weighted squared error. Private to the quantized kernels.
//
// All arithmetic is f32 with each operation rounded on its own; sums run in
// index order. Every level rounding is nearest() (halves away from zero,
// saturating, NaN -> 0) followed by a clamp. None of the routines allocates
// for the group sizes the encoders use (16 or 32 values), reports an error or
// keeps state. A call that breaks a precondition stated below is a programming
// error and throws Panic before reading or writing anything.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace tessra_core {

// Round to the nearest integer with halves away from zero (2.5 -> 3,
// -2.5 -> -3), then convert to i32 saturating at the limits; NaN gives 0.
inline int32_t nearest(float v) {
  const float r = std::round(v);
  if (!(r == r)) return 0;
  if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// Symmetric, weighted search that writes levels. Represents x as scale * l,
// l in -nmax .. nmax-1, and stores l + nmax in levels[i]. rmse_type 0 returns
// the plain max-based scale; 1 and 2 refine it; 3 and above also try a small
// grid. Without weights, w = x*x for an odd positive rmse_type, else 1.
// Requires nmax in 1..128, x and levels of exactly n entries, weights (when
// given) of exactly n entries.
float make_qx_quants(std::size_t n, int nmax, std::span<const float> x,
                     std::span<uint8_t> levels, int rmse_type,
                     std::optional<std::span<const float>> weights);

// Symmetric search with weights x*x that returns the scale only. Requires nmax >= 1.
float make_q3_quants(std::span<const float> x, int nmax, bool do_rmse);

// Search over non-negative values (levels 0..nmax) with the caller's weights;
// writes the levels. Requires x, levels and weights of exactly n entries.
float make_qp_quants(std::size_t n, uint8_t nmax, std::span<const float> x,
                     std::span<uint8_t> levels, std::span<const float> weights);

// Asymmetric, unweighted alternating least squares: x ~ scale * l + min with
// l in 0..nmax and min <= 0. Returns (scale, -min). Requires nmax >= 0 and at
// least one value.
std::pair<float, float> make_qkx1_quants(int nmax, std::size_t ntry, std::span<const float> x);

// Asymmetric, weighted search over a grid of scales. Returns (scale, -min).
// Without weights, w = x*x. use_mad switches the error from squared to
// absolute. Requires nmax >= 0, 1 to 32 values, and (when given) at least as
// many weights as values.
std::pair<float, float> make_qkx3_quants(int nmax, std::span<const float> x,
                                         std::optional<std::span<const float>> weights,
                                         float rmin, float rdelta, std::size_t nstep,
                                         bool use_mad);

}  // namespace tessra_core
