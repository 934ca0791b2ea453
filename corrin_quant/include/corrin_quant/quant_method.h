// QuantMethod: the one interface through which every linear layer of every
// model multiplies, whatever holds its weight (plain floats, GGML blocks, ...).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corrin_quant/imatrix.h"
#include "corrin_quant/isq_type.h"
#include "corrin_quant/uqff.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/tensor.h"

namespace corrin_quant {

using tessra_core::DType;
using tessra_core::Device;
using tessra_core::Error;
using tessra_core::QTensor;
using tessra_core::Result;
using tessra_core::Tensor;

// Which single-node parallel wrapper a layer is.
enum class DistributionKind : uint8_t { ColumnParallel, RowParallel, Replicated };

// The construction arguments of each layer kind; a kind's constructor accepts
// only its own variant.
struct UnquantConfig {
  Tensor w;
  std::optional<Tensor> b;
};
struct GgufConfig {
  std::shared_ptr<const QTensor> q_weight;
  std::optional<Tensor> b;
};
struct DummyConfig {};
using QuantMethodConfig = std::variant<UnquantConfig, GgufConfig, DummyConfig>;

// What a placeholder layer stands for: the constructor that made it, the
// layer's tensor-name prefix and the full names of the omitted tensors.
struct DummyLayerInfo {
  std::string context;
  std::string prefix;
  std::vector<std::string> missing_tensors;
};

// The packed parts of an AFQ layer, for callers that fuse AFQ experts.
struct AfqInner;

class QuantMethod;
using QuantMethodPtr = std::shared_ptr<const QuantMethod>;

// A linear layer. Layers never change their weights once built: add_delta_w
// returns a new layer. Every member may be called from any thread at once; the
// only mutable state a kind may keep (its activation statistics) guards itself.
//
// Members without a body here are supplied by every kind; the others have the
// behaviour described beside them for kinds that do not supply their own.
class QuantMethod {
 public:
  virtual ~QuantMethod() = default;

  // "Kind { field: value, ... }": the kind's type name and its fields.
  virtual std::string debug_text() const = 0;
  // The kind's label used in messages ("unquant-linear", "gguf", ...).
  virtual std::string_view name() const = 0;
  // Whether the layer can be stored in a quantized weight file.
  virtual bool isq_serde_supported() const = 0;

  // The tensors that store this layer in a quantized weight file under the
  // dotted `prefix`. Default: fails with "`{name}` does not support UQFF
  // serialization for {target display name}.".
  [[nodiscard]] virtual Result<std::vector<UqffTensor>> serialize_uqff(std::string_view prefix,
                                                                       IsqType target) const;

  // The weight as a floating-point tensor [out, in] ([experts, out, in] for a
  // stacked expert layer).
  [[nodiscard]] virtual Result<Tensor> dequantize_w() const = 0;

  // The layer's product for x in x's element type. Default: when the layer
  // wants its input in another type (quantized_act_type), x is converted to
  // it, forward_raw runs, and the product is converted back to x's type;
  // otherwise forward_raw on x as it is.
  [[nodiscard]] virtual Result<Tensor> forward(const Tensor& x) const;
  // x times the transposed weight, plus the bias where there is one; no
  // element-type conversion.
  [[nodiscard]] virtual Result<Tensor> forward_raw(const Tensor& x) const = 0;
  // Mixture-of-experts product: each token row times the experts named in
  // `indices`. Default: the conversion of forward around gather_forward_raw.
  [[nodiscard]] virtual Result<Tensor> gather_forward(const Tensor& x,
                                                      const Tensor& indices) const;
  // Default: fails with "{name} does not support `gather_forward`. Please raise an issue."
  [[nodiscard]] virtual Result<Tensor> gather_forward_raw(const Tensor& x,
                                                          const Tensor& indices) const;

  // The quantized weight, for callers that run their own quantized kernels.
  // Default: none.
  virtual std::shared_ptr<const QTensor> get_qtensor() const { return nullptr; }
  // The AFQ layer's packed parts. Default: none.
  virtual std::shared_ptr<const AfqInner> afq_inner() const { return nullptr; }
  // The element type the layer wants its input in; none: used as it is.
  virtual std::optional<DType> quantized_act_type() const = 0;
  // The weight's element type and device.
  virtual std::pair<DType, Device> dtype_and_device() const = 0;

  // A new layer whose weight is this weight plus `delta` (adapter merging).
  [[nodiscard]] virtual Result<QuantMethodPtr> add_delta_w(const Tensor& delta) const = 0;

  // The plain weight and optional bias, for callers that rebuild a layer from
  // them. Default: none.
  virtual std::optional<std::pair<Tensor, std::optional<Tensor>>> unquant_weight_bias() const {
    return std::nullopt;
  }
  // Default: false.
  virtual bool has_bias() const { return false; }

  // Activation statistics for importance matrices. Defaults: begin and end
  // fail with "`{name}` does not support tracking stats."; routed statistics
  // succeed and record nothing.
  [[nodiscard]] virtual Result<void> begin_track_stats() const;
  [[nodiscard]] virtual Result<Tensor> end_track_stats() const;
  [[nodiscard]] virtual Result<void> process_routed_stats(const Tensor& x,
                                                          const Tensor& indices) const;
  // The collector's current counts; none when not collecting. Default: none.
  virtual std::optional<ImatrixStatsSnapshot> stats_snapshot() const { return std::nullopt; }

  // Which parallel wrapper this is. Default: none.
  virtual std::optional<DistributionKind> is_distributed() const { return std::nullopt; }
  // The placeholder's description. Default: none.
  virtual std::optional<DummyLayerInfo> dummy_info() const { return std::nullopt; }
};

// The text of the failure of a layer kind's constructor given another kind's
// configuration: a programming error, raised as tessra_core::Panic.
inline constexpr std::string_view kUnreachable = "internal error: entered unreachable code";

// "Tensor[{dims}; {dtype}]" (the short form layers use in their debug text).
std::string tensor_debug_text(const Tensor& t);
// "Off", "Dense" or "Routed": what a layer's collector is doing.
std::string stats_debug_text(const ImatrixLayerStats& stats);
// "Some(Tensor[...])" or "None".
std::string optional_tensor_debug_text(const std::optional<Tensor>& t);

}  // namespace corrin_quant
