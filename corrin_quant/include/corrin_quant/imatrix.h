// ImatrixLayerStats: a layer's collector of input statistics, from which an
// importance vector (one weight per input column) is computed to guide
// quantization.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_quant {

// The dense collector's current state.
struct ImatrixStatsSnapshot {
  tessra_core::Tensor sums;  // F32 [in]: column sums of squared inputs
  std::size_t rows = 0;      // input rows seen
  std::size_t calls = 0;     // products seen
};

// Off, dense (one accumulator) or routed (one accumulator per expert). Shared
// by the layers derived from one another; every member is thread-safe (a
// reader-writer lock guards the state, and only a collecting dense collector
// takes the write lock in process).
class ImatrixLayerStats {
 public:
  // Starts dense statistics for inputs of width `in`, dropping any earlier state.
  [[nodiscard]] tessra_core::Result<void> enable(std::size_t in, tessra_core::Device device);
  // Starts routed statistics for `experts` experts of input width `in`.
  [[nodiscard]] tessra_core::Result<void> enable_routed(std::size_t experts, std::size_t in,
                                                        tessra_core::Device device);
  // Dense only: adds the column sums of x's squared F32 values (x read as rows
  // of its last dimension), its row count and one call. Otherwise nothing.
  [[nodiscard]] tessra_core::Result<void> process(const tessra_core::Tensor& x) const;
  // Routed only: x [T, H] with expert indices [T, k] adds each token row to
  // each of its k experts; x [N, K, H] with indices [N, K] adds row (n, j) to
  // expert indices[n, j]. Other ranks fail with "process_routed expects rank
  // 2 or 3 input, got {rank}"; an expert index out of range fails too.
  [[nodiscard]] tessra_core::Result<void> process_routed(const tessra_core::Tensor& x,
                                                         const tessra_core::Tensor& indices) const;
  bool is_enabled() const;
  // The dense state; none when not collecting dense statistics.
  std::optional<ImatrixStatsSnapshot> snapshot() const;
  // Switches collection off and drops the state.
  void clear();
  // Dense: the sums divided by the rows seen, times the calls ([in]). Routed:
  // each expert's sums divided by its row count (at least 1), experts one
  // after the other ([experts * in]). Fails with "Layer stats were
  // deinitialized!" when not collecting and "No activations were recorded for
  // this layer." when nothing was recorded.
  [[nodiscard]] tessra_core::Result<tessra_core::Tensor> compute_imatrix() const;

 private:
  struct Dense {
    tessra_core::Tensor sums;
    std::size_t rows = 0;
    std::size_t calls = 0;
  };
  struct Routed {
    std::size_t in = 0;
    std::vector<double> sums;          // experts * in
    std::vector<std::size_t> counts;   // per expert
    tessra_core::Device device;
  };
  mutable std::shared_mutex mu_;
  mutable std::variant<std::monostate, Dense, Routed> state_;
};

}  // namespace corrin_quant
