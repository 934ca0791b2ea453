// Small shared services of the quantization layer: the matrix product model
// code uses outside linear layers, the lock that serialises placing quantized
// weights on a device, and once-only logging.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/quantized/qmatmul.h"
#include "tessra_core/tensor.h"

namespace corrin_quant {

using tessra_core::Result;
using tessra_core::Tensor;

// The matrix product of attention scores, vision blocks, adapter deltas and
// expert gates. On the CPU both operands are multiplied in F16 (speed over
// precision) and the product comes back in a's element type; elsewhere the
// operands are multiplied as they are. Errors of the conversions or the
// product are returned unchanged. Stateless and thread-safe.
struct MatMul {
  [[nodiscard]] static Result<Tensor> matmul(const Tensor& a, const Tensor& b);
  // matmul, then every element multiplied by `scale`.
  [[nodiscard]] static Result<Tensor> matmul_affine_mul(const Tensor& a, const Tensor& b,
                                                        double scale);
  // The quantized product of x with the weight.
  [[nodiscard]] static Result<Tensor> qmatmul(const Tensor& x, const tessra_core::QMatMul& w);
};

// The skip/fallback list a quantization pass collects; owned by the pass.
struct QuantizationReport;

// Serialises the placement of quantized bytes on a device across the
// quantization workers, and carries the context in which skipped layers are
// reported. Copies share one lock; the with_* adapters return such a copy with
// one part replaced.
class QuantizeOntoGuard {
 public:
  QuantizeOntoGuard();

  [[nodiscard]] QuantizeOntoGuard with_module_key(std::string key) const;
  [[nodiscard]] QuantizeOntoGuard with_requested(std::string requested) const;
  [[nodiscard]] QuantizeOntoGuard with_report(std::shared_ptr<QuantizationReport> report) const;

  // Blocks until the lock is free and holds it until the returned guard goes.
  // The device is not consulted: every device shares one lock here.
  [[nodiscard]] std::unique_lock<std::mutex> acquire(tessra_core::Device device) const;

  const std::shared_ptr<const std::string>& module_key() const { return module_key_; }
  const std::shared_ptr<const std::string>& requested() const { return requested_; }
  const std::shared_ptr<QuantizationReport>& report() const { return report_; }

 private:
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<const std::string> module_key_;
  std::shared_ptr<QuantizationReport> report_;
  std::shared_ptr<const std::string> requested_;
};

// The logging target of the once-only messages.
inline constexpr std::string_view kOnceLogTarget = "corrin_quant::utils::log";

// Each prints `message` unchanged at its level on kOnceLogTarget at most once
// per process: the text's 64-bit SipHash-1-3 key (zero keys) is remembered per
// level even when the level is disabled, so a text suppressed then stays
// silent. Texts whose keys collide share one entry. Thread-safe.
void once_log_info(std::string_view message);
void once_log_warn(std::string_view message);
void once_log_debug(std::string_view message);

// SipHash-1-3 with both keys zero of the text's bytes followed by one 0xFF
// byte: the key of a once-only message.
uint64_t once_log_key(std::string_view message);

// Whether a collective-communication library is in use: never on this
// CPU-only system (CORRIN_NO_NCCL is read and changes nothing).
bool use_nccl();

// The sum over the processes of a row-parallel layer. A single process (world
// size 1) or one holding the single-node reducer has nothing to add: the input
// comes back as it is. Anything else fails with "No valid SumAllReduce
// implementation available".
struct SumAllReduce {
  bool has_single_node_reducer = false;
  std::size_t world_size = 1;

  [[nodiscard]] Result<Tensor> sum_all_reduce(const Tensor& x) const;
};

// The one-time set-up of the accelerators' batched matrix product; on this
// system it leaves no handle, so plain layers always use the ordinary product.
void maybe_init_cublas_lt_wrapper();

}  // namespace corrin_quant
