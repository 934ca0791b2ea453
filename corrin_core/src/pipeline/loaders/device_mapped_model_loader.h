// The full size-estimate interface a model family offers to loading: the
// activation and sub-model answers automatic mapping uses, plus the weight
// sizes and layer count the loaders feed it. Every operation that takes a
// configuration is handed the model's config.json text and parses it itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/loaders/auto_device_map.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/result.h"

namespace corrin_core {

// Slicing of a MatFormer model into a smaller one; owned by the shared model layers.
struct MatformerSliceConfig;

namespace pipeline {

class DeviceMappedModelLoader : public DeviceMappedSizeEstimates {
 public:
  // Bytes of everything outside the repeated layers; weight sizes are divided
  // by weight_pack_factor.
  [[nodiscard]] virtual Result<std::size_t> non_mapped_size_in_bytes(
      std::string_view config, DType dtype, std::size_t weight_pack_factor,
      const MatformerSliceConfig* matformer_config) const = 0;
  // One byte size per repeated layer.
  [[nodiscard]] virtual Result<std::vector<std::size_t>> layer_sizes_in_bytes(
      std::string_view config, DType dtype, std::size_t weight_pack_factor,
      const MatformerSliceConfig* matformer_config) const = 0;
  [[nodiscard]] virtual Result<std::size_t> num_layers(std::string_view config) const = 0;
};

// config.json's "quantization_config", kept as its JSON text for the
// quantization package to read; absent when the key is missing or null.
struct QuantizationConfigShim {
  std::optional<std::string> quantization_config;
};

// Reads the shim from a config.json text: unknown keys skipped, the key twice
// is "duplicate field `quantization_config`", a one-element array stands for
// the object, and only JSON whitespace may follow.
[[nodiscard]] Result<QuantizationConfigShim> parse_quantization_config_shim(std::string_view config);

// The quantization package's pack factor of a "quantization_config" value for
// an element type (its JSON text is handed over).
using QuantizedPackFactor = std::function<Result<std::size_t>(const std::string&, DType)>;

// The factor the loaders divide weight sizes by: 1 without a quantization
// configuration, else what the configuration gives.
[[nodiscard]] Result<std::size_t> get_quant_config_pack_factor(std::string_view config, DType dtype,
                                                               const QuantizedPackFactor& pack_factor);

}  // namespace pipeline
}  // namespace corrin_core
