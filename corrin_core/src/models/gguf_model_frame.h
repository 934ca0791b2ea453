// What every text model built straight from a GGUF file shares: tensor names
// of the repeating blocks, where each block runs, the quantized linear layers
// and norms made from file tensors, the rotary tables shared per device, the
// step's causal mask, and the head split and merge of the attention block.
//
// Model modules (quantized_qwen, ...) keep their own records and call these
// helpers in their construction and forward passes. Everything here is
// stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corrin_quant/quant_method.h"
#include "device_map/mappers.h"
#include "device_map/mask.h"
#include "gguf/content.h"
#include "layers/masker.h"
#include "layers/norms.h"
#include "layers/rotary.h"
#include "pipeline/inputs_processor/forward_context.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/tensor.h"

namespace corrin_core::models {

using corrin_quant::QuantMethodPtr;
using layers::QRmsNorm;
using layers::RotaryEmbedding;
using pipeline::ContextLens;
using pipeline::PagedForward;
using tessra_core::Device;
using tessra_core::DeviceLocation;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::QTensor;
using tessra_core::Result;
using tessra_core::Tensor;

// The tensor names every GGUF text model reads outside its blocks.
inline constexpr std::string_view kTokenEmbd = "token_embd.weight";
inline constexpr std::string_view kOutputNorm = "output_norm.weight";
inline constexpr std::string_view kOutput = "output.weight";
// The label of the load bar over the repeating blocks.
inline constexpr std::string_view kLoadingRepeatingLayers = "Loading repeating layers";

// "blk.{block}" (decimal, no leading zeros).
std::string block_prefix(std::size_t block);
// "blk.{block}.{name}", e.g. "blk.0.attn_q.weight".
std::string block_tensor_name(std::size_t block, std::string_view name);

// The device a block runs on: the mapper's placement of that block, or
// `fallback` when there is no mapper or it has no entry for the block.
Device block_device(const DeviceMapper* mapper, std::size_t block, Device fallback);

// The output head's tensor: "output.weight" when any file of the content lists
// it, otherwise the token embedding read again (a tied head, still quantized).
[[nodiscard]] Result<QTensor> read_output_head(const gguf::Content& content, Device device);

// A GGUF linear layer over `weight` (moved into a shared holder) and an
// optional bias, through QuantMethod's GGUF construction.
[[nodiscard]] Result<QuantMethodPtr> gguf_linear(QTensor weight, std::optional<Tensor> bias);

// An RMS norm whose weight is the file tensor dequantized where it lies.
[[nodiscard]] Result<QRmsNorm> gguf_rms_norm(const QTensor& weight, float eps);

// A tensor read from the content on `device`, or nothing when the read fails
// in any way (optional weights such as biases and per-head norms).
std::optional<QTensor> read_optional(const gguf::Content& content, std::string_view name,
                                     Device device);

// The rotary tables of a model, one per device location, shared by every block
// on that location.
class RotaryTables {
 public:
  using Make = std::function<Result<std::shared_ptr<const RotaryEmbedding>>(Device)>;

  // Builds the table of each block's device (block_device) for blocks
  // 0 .. block_count - 1; a later block on the same location replaces the
  // earlier entry with an identical table. The first failure is returned.
  [[nodiscard]] static Result<RotaryTables> build(std::size_t block_count,
                                                  const DeviceMapper* mapper, Device fallback,
                                                  const Make& make);

  // The table of `device`'s location; "No RoPE for device location!" when none
  // was built there.
  [[nodiscard]] Result<std::shared_ptr<const RotaryEmbedding>> get(Device device) const;
  std::size_t size() const { return tables_.size(); }

 private:
  std::unordered_map<DeviceLocation, std::shared_ptr<const RotaryEmbedding>> tables_;
};

// The step's causal mask, once per mapped device. Counts cached positions from
// `cached` on the eager road and from the sequence offsets when the step is
// paged; a paged step that is not its prompts' first chunk runs without mask.
// One token per sequence gives no mask.
[[nodiscard]] Result<DeviceMappedMask> step_causal_mask(
    const Tensor& input_ids, const PastKvLenCache& cached,
    std::span<const std::size_t> seqlen_offsets, const std::optional<PagedForward>& paged,
    DType dtype, const DeviceMapper* mapper);

// (b, s, heads * d) -> (b, heads, s, d). A one-token step is a plain reshape;
// otherwise reshaped to (b, s, heads, d) and dimensions 1 and 2 swapped.
[[nodiscard]] Result<Tensor> split_heads(const Tensor& x, std::size_t b, std::size_t s,
                                         std::size_t heads, std::size_t d);
// (b, heads, s, d) -> (b, s, heads * d): transposed back first when the step
// had a mask tensor (a decode step's output needs no transposition).
[[nodiscard]] Result<Tensor> merge_heads(const Tensor& y, std::size_t b, std::size_t s,
                                         bool had_mask_tensor);

// Each layer's forward of x, in order. Quantized layers of one block type
// (GGUF layers with their F32 biases) share one quantization of x and one
// dispatch to the workers when the tensor library's fused product takes them;
// otherwise each layer runs on its own.
[[nodiscard]] Result<std::vector<Tensor>> shared_input_products(
    std::initializer_list<const corrin_quant::QuantMethod*> layers, const Tensor& x);

// silu(gate) * up elementwise, in the tensors' own types (SiLU, then the
// product; the two must share element type and shape).
[[nodiscard]] Result<Tensor> silu_glu(const Tensor& gate, const Tensor& up);

// The per-layer pair and the metadata of a paged step, or an error when the
// step has no paged inputs or fewer pairs than `layer` + 1.
struct PagedLayerInputs {
  const Tensor* key_cache;
  const Tensor* value_cache;
  const PagedAttentionInputMetadata* metadata;
};
[[nodiscard]] Result<PagedLayerInputs> paged_layer_inputs(const std::optional<PagedForward>& paged,
                                                          std::size_t layer);

}  // namespace corrin_core::models
