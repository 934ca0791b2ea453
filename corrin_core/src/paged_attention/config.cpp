#include "paged_attention/config.h"

#include <algorithm>
#include <limits>

#include "tessra_core/error.h"

namespace corrin_core {

std::vector<uint32_t> KvCacheTopology::group_ids() const {
  bool identity = true;
  for (std::size_t i = 0; i < owners.size(); ++i) identity = identity && owners[i] == i;
  if (identity) return {0};
  std::vector<uint32_t> ids;
  ids.reserve(owners.size());
  for (std::size_t owner : owners) {
    if (owner > std::numeric_limits<uint32_t>::max())
      throw tessra_core::Panic("KV cache owner index exceeds u32");
    ids.push_back(static_cast<uint32_t>(owner));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::size_t ModelConfigLike::num_attn_heads_for_layer(std::size_t) const { return num_attn_heads(); }
std::size_t ModelConfigLike::num_kv_heads_for_layer(std::size_t) const { return num_kv_heads(); }
std::size_t ModelConfigLike::k_head_dim_for_layer(std::size_t) const { return k_head_dim(); }
std::size_t ModelConfigLike::v_head_dim_for_layer(std::size_t) const { return v_head_dim(); }
bool ModelConfigLike::has_kv_cache_sharing() const { return false; }

KvCacheTopology ModelConfigLike::kv_cache_topology() const {
  KvCacheTopology t;
  t.owners.resize(num_layers());
  for (std::size_t i = 0; i < t.owners.size(); ++i) t.owners[i] = i;
  return t;
}

bool ModelConfigLike::uses_own_kv_cache_for_layer(std::size_t) const { return true; }
std::vector<uint32_t> ModelConfigLike::kv_cache_group_ids() const { return {0}; }

LayerAttentionShape ModelConfigLike::attention_layer_spec(std::size_t layer) const {
  return {num_attn_heads_for_layer(layer), num_kv_heads_for_layer(layer),
          k_head_dim_for_layer(layer), v_head_dim_for_layer(layer)};
}

AttentionKernelKind ModelConfigLike::attention_backend_kind() const {
  return num_layers() == 0 ? AttentionKernelKind::HeadMajor : AttentionKernelKind::Paged;
}
AttentionKernelKind ModelConfigLike::attention_backend_kind_for_layer(std::size_t) const {
  return AttentionKernelKind::Paged;
}
KvLayout ModelConfigLike::kv_cache_layout() const {
  return num_layers() == 0 ? KvLayout::head_major() : KvLayout::standard();
}
KvLayout ModelConfigLike::kv_cache_layout_for_layer(std::size_t) const {
  return KvLayout::standard();
}
std::size_t ModelConfigLike::kv_cache_elements_per_token() const {
  return 2 * num_kv_heads() * std::max(k_head_dim(), v_head_dim());
}

std::shared_ptr<const ModelConfigLike> ModelConfigMetadata::as_config() const {
  return std::make_shared<const MetadataModelConfig>(*this);
}

KvLayout MetadataModelConfig::kv_cache_layout() const {
  switch (m_.kv_cache_layout.kind) {
    case KvLayout::Kind::Latent:
      return m_.kv_cache_layout;
    case KvLayout::Kind::StandardFixed:
      return KvLayout::standard();
    case KvLayout::Kind::Standard:
    case KvLayout::Kind::HeadMajor:
      break;
  }
  return m_.num_layers == 0 ? KvLayout::head_major() : KvLayout::standard();
}

AttentionKernelKind MetadataModelConfig::attention_backend_kind() const {
  return kv_cache_layout().kind == KvLayout::Kind::HeadMajor ? AttentionKernelKind::HeadMajor
                                                             : AttentionKernelKind::Paged;
}

KvLayout MetadataModelConfig::kv_cache_layout_for_layer(std::size_t) const {
  return m_.kv_cache_layout.kind == KvLayout::Kind::Latent ? m_.kv_cache_layout
                                                           : KvLayout::standard();
}

AttentionKernelKind MetadataModelConfig::attention_backend_kind_for_layer(std::size_t) const {
  return AttentionKernelKind::Paged;
}

std::size_t MetadataModelConfig::kv_cache_elements_per_token() const {
  if (m_.kv_cache_layout.kind == KvLayout::Kind::Latent)
    return m_.kv_cache_layout.latent_dim + m_.kv_cache_layout.rope_dim;
  return 2 * m_.num_kv_heads * std::max(m_.k_head_dim, m_.v_head_dim);
}

}  // namespace corrin_core
