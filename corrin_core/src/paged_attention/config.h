// How a loaded model describes its attention geometry and key/value cache
// layout to the rest of the engine: the paged cache sizing, the cache engine
// and the block manager all read a model through ModelConfigLike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corrin_core {

// The block layout of a layer's cache.
struct KvLayout {
  enum class Kind : uint8_t {
    Standard = 0,       // keys packed into 16-byte sub-vectors, values per head
    StandardFixed = 1,  // handled like Standard everywhere
    HeadMajor = 2,      // block, head, position, dimension on CUDA; Standard elsewhere
    Latent = 3,         // one compressed latent and one rotary vector per token
  };
  Kind kind = Kind::Standard;
  std::size_t latent_dim = 0;  // Latent only
  std::size_t rope_dim = 0;    // Latent only

  static constexpr KvLayout standard() { return {Kind::Standard, 0, 0}; }
  static constexpr KvLayout standard_fixed() { return {Kind::StandardFixed, 0, 0}; }
  static constexpr KvLayout head_major() { return {Kind::HeadMajor, 0, 0}; }
  static constexpr KvLayout latent(std::size_t latent_dim, std::size_t rope_dim) {
    return {Kind::Latent, latent_dim, rope_dim};
  }
  friend bool operator==(const KvLayout&, const KvLayout&) = default;
};

// Which family of attention kernels the model's cache suits.
enum class AttentionKernelKind : uint8_t { Paged = 0, HeadMajor = 1 };

// One layer's attention geometry.
struct LayerAttentionShape {
  std::size_t num_attn_heads = 0;
  std::size_t num_kv_heads = 0;
  std::size_t k_head_dim = 0;
  std::size_t v_head_dim = 0;
  friend bool operator==(const LayerAttentionShape&, const LayerAttentionShape&) = default;
};

// Per layer, the index of the layer whose cache it reads and writes.
struct KvCacheTopology {
  std::vector<std::size_t> owners;

  // The distinct owners ascending; [0] when every layer owns its cache (or
  // there are no layers). An owner beyond u32 stops the process.
  std::vector<uint32_t> group_ids() const;
  friend bool operator==(const KvCacheTopology&, const KvCacheTopology&) = default;
};

// A model's description; shared read-only, every call may repeat. The seven
// pure operations must be supplied; the rest have the defaults noted.
class ModelConfigLike {
 public:
  virtual ~ModelConfigLike() = default;

  virtual std::size_t max_seq_len() const = 0;
  virtual std::size_t num_layers() const = 0;
  virtual std::size_t hidden_size() const = 0;
  virtual std::size_t num_kv_heads() const = 0;
  virtual std::size_t num_attn_heads() const = 0;
  virtual std::size_t k_head_dim() const = 0;
  virtual std::size_t v_head_dim() const = 0;

  // Default: the model-wide value.
  virtual std::size_t num_attn_heads_for_layer(std::size_t layer) const;
  virtual std::size_t num_kv_heads_for_layer(std::size_t layer) const;
  virtual std::size_t k_head_dim_for_layer(std::size_t layer) const;
  virtual std::size_t v_head_dim_for_layer(std::size_t layer) const;
  // Default: false.
  virtual bool has_kv_cache_sharing() const;
  // Default: the identity 0 .. num_layers-1.
  virtual KvCacheTopology kv_cache_topology() const;
  // Default: true.
  virtual bool uses_own_kv_cache_for_layer(std::size_t layer) const;
  // Default: [0].
  virtual std::vector<uint32_t> kv_cache_group_ids() const;
  // Default: the four per-layer answers above.
  virtual LayerAttentionShape attention_layer_spec(std::size_t layer) const;
  // Default: HeadMajor for a model without layers, else Paged.
  virtual AttentionKernelKind attention_backend_kind() const;
  // Default: Paged.
  virtual AttentionKernelKind attention_backend_kind_for_layer(std::size_t layer) const;
  // Default: HeadMajor for a model without layers, else Standard.
  virtual KvLayout kv_cache_layout() const;
  // Default: Standard.
  virtual KvLayout kv_cache_layout_for_layer(std::size_t layer) const;
  // Cache elements of one token in one layer, keys and values together.
  // Default: 2 x num_kv_heads x max(k_head_dim, v_head_dim).
  virtual std::size_t kv_cache_elements_per_token() const;
};

// The plain description most loaders build: every layer alike, no cache
// sharing. A plain record; `as_config` gives it the description interface.
struct ModelConfigMetadata {
  std::size_t max_seq_len = 0;
  std::size_t num_layers = 0;
  std::size_t hidden_size = 0;
  std::size_t num_kv_heads = 0;
  std::size_t num_attn_heads = 0;
  std::optional<std::size_t> sliding_window;  // read by the models, not exposed
  std::size_t k_head_dim = 0;
  std::size_t v_head_dim = 0;
  KvLayout kv_cache_layout = KvLayout::standard();

  // A shared, immutable copy of this record answering ModelConfigLike.
  std::shared_ptr<const ModelConfigLike> as_config() const;
};

// ModelConfigMetadata seen through the description interface.
class MetadataModelConfig final : public ModelConfigLike {
 public:
  explicit MetadataModelConfig(ModelConfigMetadata m) : m_(std::move(m)) {}
  const ModelConfigMetadata& record() const { return m_; }

  std::size_t max_seq_len() const override { return m_.max_seq_len; }
  std::size_t num_layers() const override { return m_.num_layers; }
  std::size_t hidden_size() const override { return m_.hidden_size; }
  std::size_t num_kv_heads() const override { return m_.num_kv_heads; }
  std::size_t num_attn_heads() const override { return m_.num_attn_heads; }
  std::size_t k_head_dim() const override { return m_.k_head_dim; }
  std::size_t v_head_dim() const override { return m_.v_head_dim; }

  AttentionKernelKind attention_backend_kind() const override;
  AttentionKernelKind attention_backend_kind_for_layer(std::size_t layer) const override;
  KvLayout kv_cache_layout() const override;
  KvLayout kv_cache_layout_for_layer(std::size_t layer) const override;
  std::size_t kv_cache_elements_per_token() const override;

 private:
  ModelConfigMetadata m_;
};

}  // namespace corrin_core
