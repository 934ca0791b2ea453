// The per-forward facts a model reads besides its token tensor: where each
// row's new tokens start, which positions survive to the output projection,
// the rotary positions per device, the paged cache and its metadata, the
// flash-attention parameters and the recurrent-state slots of the batch.
//
// One context per forward call, used by that call only (never shared between
// threads); it borrows the lists of the step's inputs record, which must
// outlive it, and owns its positions cache and recurrent metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "layers/masker.h"
#include "pipeline/inputs_processor/text_models_inputs_processor.h"
#include "tessra_core/device.h"

namespace corrin_core {
struct KvCache;
class EitherCache;
}  // namespace corrin_core

namespace corrin_core::pipeline {

using tessra_core::DeviceLocation;

// Per row: (start, length) of the positions whose hidden states are kept.
using ContextLens = std::vector<std::pair<std::size_t, std::size_t>>;

// U32 positions o[i] + j, sequence-major, for i over the offsets and j < seq_len.
// "number too large to fit in target type" when a position needs 32+ bits.
[[nodiscard]] Result<Tensor> text_positions_tensor(std::span<const std::size_t> offsets,
                                                   std::size_t seq_len, Device device);

// Which positions of each row a (batch, positions, ...) tensor keeps.
struct LogitsSelection {
  struct Span {
    std::size_t start = 0;
    std::size_t len = 0;
  };
  struct Indices {
    std::size_t batch = 0;
    std::size_t len = 0;
    std::unordered_map<DeviceLocation, Tensor> indices;  // flat row ids, U32
  };
  struct All {};
  std::variant<Span, Indices, All> value;

  [[nodiscard]] static Result<LogitsSelection> from_context_lens(const Tensor& x,
                                                                 std::span<const std::pair<std::size_t, std::size_t>> spans,
                                                                 Device device);
  [[nodiscard]] Result<Tensor> select(const Tensor& x) const;
};

// The kept positions of x (batch, positions, hidden) under the given spans.
[[nodiscard]] Result<Tensor> extract_logits(const Tensor& x, ContextLens context_lens);

// The recurrent-state slots of a hybrid model's batch.
struct RecurrentMetadata {
  Tensor state_indices;  // U32, one slot per row
  std::optional<std::vector<uint32_t>> state_indices_host;
  bool is_decode = false;
};

// The paged cache of a step: one (key, value) block tensor pair per layer
// and the step's paged metadata. Both borrowed.
struct PagedForward {
  const std::vector<std::pair<Tensor, Tensor>>* kv_caches = nullptr;
  const PagedAttentionInputMetadata* metadata = nullptr;
};

// The rotary positions the paged metadata holds for the device, if any.
const Tensor* metadata_rope_positions(const PagedAttentionInputMetadata& metadata, Device device);

class ModelForwardContext {
 public:
  ModelForwardContext(std::optional<PagedForward> paged,
                      std::span<const std::size_t> seqlen_offsets,
                      std::span<const std::pair<std::size_t, std::size_t>> context_lens,
                      std::span<const std::size_t> position_ids, const FlashParams& flash_params,
                      std::optional<bool> is_decode)
      : paged_(paged),
        seqlen_offsets_(seqlen_offsets),
        context_lens_(context_lens),
        position_ids_(position_ids),
        flash_params_(&flash_params),
        is_decode_(is_decode) {}

  // The layer's paged (key cache, value cache) and metadata; none without
  // paged attention. The layer index must be below the cache list's length.
  struct PagedLayer {
    Tensor k_cache;
    Tensor v_cache;
    const PagedAttentionInputMetadata* metadata;
  };
  std::optional<PagedLayer> paged_layer(std::size_t layer) const;

  // The positions tensor for the device: the paged metadata's rotary
  // positions when it has them, otherwise one tensor per (device, length)
  // built from the offsets on first use. The reference lives as long as the
  // context.
  [[nodiscard]] Result<const Tensor*> text_positions(Device device, std::size_t seq_len);

  std::vector<std::size_t> position_ids_vec() const {
    return {position_ids_.begin(), position_ids_.end()};
  }

  // Replaces the recurrent metadata; a present one also sets is_decode.
  ModelForwardContext&& with_recurrent_metadata(std::optional<RecurrentMetadata> m) &&;

  // The kept positions of x under this step's context lengths.
  [[nodiscard]] Result<Tensor> logits(const Tensor& x) const;

  const std::optional<PagedForward>& paged() const { return paged_; }
  std::span<const std::size_t> seqlen_offsets() const { return seqlen_offsets_; }
  std::span<const std::pair<std::size_t, std::size_t>> context_lens() const { return context_lens_; }
  const FlashParams& flash_params() const { return *flash_params_; }
  const std::optional<RecurrentMetadata>& recurrent_metadata() const { return recurrent_metadata_; }
  // Unset reads as false.
  bool is_decode() const { return is_decode_.value_or(false); }
  std::optional<bool> is_decode_flag() const { return is_decode_; }
  std::size_t cached_positions() const { return positions_cache_.size(); }

 private:
  struct PosKey {
    DeviceLocation location;
    std::size_t seq_len;
    friend bool operator==(const PosKey&, const PosKey&) = default;
  };
  struct PosKeyHash {
    std::size_t operator()(const PosKey& k) const noexcept {
      return std::hash<DeviceLocation>()(k.location) * 31 + k.seq_len;
    }
  };

  std::optional<PagedForward> paged_;
  std::span<const std::size_t> seqlen_offsets_;
  std::span<const std::pair<std::size_t, std::size_t>> context_lens_;
  std::span<const std::size_t> position_ids_;
  const FlashParams* flash_params_;
  std::optional<bool> is_decode_;
  std::optional<RecurrentMetadata> recurrent_metadata_;
  std::unordered_map<PosKey, Tensor, PosKeyHash> positions_cache_;
};

// The context of a text model's forward pass over one step's inputs (which
// must outlive it): is_decode is the inputs' completion flag.
ModelForwardContext forward_context_for(const ModelInputs& inputs,
                                        std::optional<PagedForward> paged);

// The batch's recurrent-state slots of a hybrid model, copied under the
// cache's lock; none when the cache is not hybrid or holds no slots.
std::optional<RecurrentMetadata> recurrent_metadata_from(const EitherCache& cache, bool is_decode);

// What a causal masker asks for the past length: the model's layer caches,
// or the sequence offsets under paged attention. Borrows its list.
class ForwardMaskCache final : public PastKvLenCache {
 public:
  static ForwardMaskCache kv_caches(std::span<const KvCache> caches) {
    return ForwardMaskCache(caches);
  }
  static ForwardMaskCache offsets(std::span<const std::size_t> offsets) {
    return ForwardMaskCache(offsets);
  }
  Result<std::size_t> get_past_kv_len() const override;

 private:
  explicit ForwardMaskCache(std::variant<std::span<const KvCache>, std::span<const std::size_t>> v)
      : value_(v) {}
  std::variant<std::span<const KvCache>, std::span<const std::size_t>> value_;
};

}  // namespace corrin_core::pipeline
