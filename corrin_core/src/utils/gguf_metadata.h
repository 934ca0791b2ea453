// Typed access to GGUF metadata, the model shape read from it, and the sizes
// of a GGUF model that automatic device mapping weighs.
//
// Every metadata reader of the engine goes through ContentMetadata: a key is
// the prefix, a full stop and the field name, and every failure names the
// whole key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gguf/content.h"
#include "gguf/gguf.h"
#include "pipeline/loaders/auto_device_map.h"
#include "tessra_core/io/gguf_file.h"

namespace corrin_core::utils {

using gguf::GGUFArchitecture;
using gguf::Metadata;
using tessra_core::Error;
using tessra_core::Result;
namespace gguf_file = tessra_core::gguf_file;

// Strict conversions of a metadata value to the types the readers ask for.
// Only these widen: U8, U16, U32 and Bool to u64. A refusal never shows the
// value:
//   std::string               String only        "value is not a `String`"
//   uint32_t                  U32 only           "value is not a `u32`"
//   uint64_t                  U8/U16/U32/U64/Bool "value is not a `u64`"
//   float                     F32 only           "value is not a `f32`"
//   vector<string|float>      Array, element-wise "value is not a `Vec`", else the
//                                                 first failing element's text
template <class T>
struct TryFromValue {
  static Result<T> try_from_value(const gguf_file::Value& value);
};

template <>
Result<std::string> TryFromValue<std::string>::try_from_value(const gguf_file::Value&);
template <>
Result<uint32_t> TryFromValue<uint32_t>::try_from_value(const gguf_file::Value&);
template <>
Result<uint64_t> TryFromValue<uint64_t>::try_from_value(const gguf_file::Value&);
template <>
Result<float> TryFromValue<float>::try_from_value(const gguf_file::Value&);
template <>
Result<std::vector<std::string>> TryFromValue<std::vector<std::string>>::try_from_value(
    const gguf_file::Value&);
template <>
Result<std::vector<float>> TryFromValue<std::vector<float>>::try_from_value(
    const gguf_file::Value&);

// A borrowed view of a metadata map under one key prefix ("qwen2",
// "tokenizer.ggml", "tokenizer"). Owns nothing; the map must outlive it.
struct ContentMetadata {
  std::string_view path_prefix;
  const Metadata& metadata;

  // The value of prefix.field converted to T, or the error
  // "`{key}` `{reason}`", the reason being the conversion's refusal or
  // "Expected `Option<gguf_file::Value>` to contain a value" when the key is
  // absent. T is one of the TryFromValue targets.
  template <class T>
  [[nodiscard]] Result<T> get_value(std::string_view field) const;
  // Nothing when the key is absent; otherwise as get_value.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> get_option_value(std::string_view field) const;
  // Logs a warning "Expected GGUF metadata to have key: `{key}`" for every
  // absent key in order, then fails with "Tokenizer is missing required props"
  // when any was absent. Only presence is checked.
  [[nodiscard]] Result<void> has_required_keys(std::span<const std::string_view> fields) const;
  // Whether "general.architecture" (no prefix) is exactly `expected`;
  // otherwise "Expected `{expected}` architecture, got `{found}`.".
  [[nodiscard]] Result<void> verify_arch(std::string_view expected) const;

  std::string key(std::string_view field) const;
};

extern template Result<std::string> ContentMetadata::get_value<std::string>(std::string_view) const;
extern template Result<uint32_t> ContentMetadata::get_value<uint32_t>(std::string_view) const;
extern template Result<uint64_t> ContentMetadata::get_value<uint64_t>(std::string_view) const;
extern template Result<float> ContentMetadata::get_value<float>(std::string_view) const;
extern template Result<std::vector<std::string>> ContentMetadata::get_value<
    std::vector<std::string>>(std::string_view) const;
extern template Result<std::vector<float>> ContentMetadata::get_value<std::vector<float>>(
    std::string_view) const;
extern template Result<std::optional<std::string>> ContentMetadata::get_option_value<std::string>(
    std::string_view) const;
extern template Result<std::optional<uint32_t>> ContentMetadata::get_option_value<uint32_t>(
    std::string_view) const;
extern template Result<std::optional<float>> ContentMetadata::get_option_value<float>(
    std::string_view) const;
extern template Result<std::optional<std::vector<std::string>>> ContentMetadata::get_option_value<
    std::vector<std::string>>(std::string_view) const;
extern template Result<std::optional<std::vector<float>>> ContentMetadata::get_option_value<
    std::vector<float>>(std::string_view) const;

// The record the key-value cache code asks about a layer's attention.
struct AttentionLayerSpec {
  std::size_t num_attn_heads = 0;
  std::size_t num_kv_heads = 0;
  std::size_t k_head_dim = 0;
  std::size_t v_head_dim = 0;
  friend bool operator==(const AttentionLayerSpec&, const AttentionLayerSpec&) = default;
};

// The shape of a GGUF model: read once from a Content's metadata, then only
// answered. Every layer has the same heads and owns its own key-value cache.
// A plain value; the head count is never 0.
class ContentConfig {
 public:
  // Keys are the stored "general.architecture" text (as stored, no case
  // folding) followed by ".context_length", ".embedding_length",
  // ".attention.head_count", ".attention.head_count_kv", ".block_count"
  // (required) and ".attention.key_length", ".attention.value_length"
  // (optional); numbers are any unsigned integer or Bool value. A missing
  // key, a value of another type or a head count of 0 fails naming the key.
  [[nodiscard]] static Result<ContentConfig> from_content(const gguf::Content& content);
  [[nodiscard]] static Result<ContentConfig> from_metadata(const Metadata& metadata);

  std::size_t max_seq_len() const { return max_seq_len_; }
  std::size_t num_layers() const { return num_layers_; }
  std::size_t hidden_size() const { return hidden_size_; }
  std::size_t num_kv_heads() const { return num_kv_heads_; }
  std::size_t num_attn_heads() const { return num_attn_heads_; }
  // key_length, or hidden_size / num_attn_heads (rounded down).
  std::size_t k_head_dim() const;
  // value_length, or hidden_size / num_attn_heads (rounded down).
  std::size_t v_head_dim() const;
  std::size_t num_attn_heads_for_layer(std::size_t) const { return num_attn_heads_; }
  std::size_t num_kv_heads_for_layer(std::size_t) const { return num_kv_heads_; }
  std::size_t k_head_dim_for_layer(std::size_t) const { return k_head_dim(); }
  std::size_t v_head_dim_for_layer(std::size_t) const { return v_head_dim(); }
  bool has_kv_cache_sharing() const { return false; }
  // 0, 1, ..., num_layers - 1.
  std::vector<std::size_t> kv_cache_topology() const;
  bool uses_own_kv_cache_for_layer(std::size_t) const { return true; }
  std::vector<std::size_t> kv_cache_group_ids() const { return {0}; }
  AttentionLayerSpec attention_layer_spec() const;
  // 2 x num_kv_heads x max(k_head_dim, v_head_dim).
  std::size_t kv_cache_elements_per_token() const;

  std::optional<std::size_t> key_length() const { return key_length_; }
  std::optional<std::size_t> value_length() const { return value_length_; }

 private:
  std::size_t max_seq_len_ = 0;
  std::size_t hidden_size_ = 0;
  std::size_t num_attn_heads_ = 1;
  std::size_t num_kv_heads_ = 0;
  std::size_t num_layers_ = 0;
  std::optional<std::size_t> key_length_;
  std::optional<std::size_t> value_length_;
};

// The sizes of a GGUF model for automatic device mapping, computed from the
// tensor directory and the metadata only (no tensor data is read). Block 0
// stands for every repeating layer. Borrows the Content, which must outlive
// it.
class GgufDeviceMapLoaderInner final : public DeviceMappedSizeEstimates {
 public:
  GgufDeviceMapLoaderInner(const gguf::Content& content, GGUFArchitecture arch)
      : content_(content), arch_(arch) {}

  // 0.
  Result<std::size_t> non_mapped_max_act_size_elems(
      std::string_view config, const AutoDeviceMapParams& params) const override;
  // head_count x max_batch_size x min(max_seq_len, 1024) for text parameters;
  // "Expected text AutoDeviceMapParams for this model!" otherwise.
  Result<std::size_t> mapped_max_act_size_elems(std::string_view config,
                                                const AutoDeviceMapParams& params) const override;
  // Token embedding and final norm counted as f32, plus the output head
  // ("output.weight", else the tied "token_embd.weight") at its stored size.
  [[nodiscard]] Result<std::size_t> non_mapped_size_in_bytes() const;
  // block_count copies of the bytes of block 0.
  [[nodiscard]] Result<std::vector<std::size_t>> layer_sizes_in_bytes() const;
  std::optional<std::vector<NonMappedSubModel>> non_mapped_sub_models() const override {
    return std::nullopt;
  }
  // The ".block_count" value, which must be stored as u32.
  [[nodiscard]] Result<std::size_t> num_layers() const;
  // A fresh ContentConfig of the content.
  [[nodiscard]] Result<ContentConfig> content_config() const;
  // content_config() as a model description (the text is not read).
  Result<std::shared_ptr<const ModelConfigLike>> model_config(
      std::string_view config) const override;

 private:
  [[nodiscard]] Result<std::size_t> block0_bytes() const;
  [[nodiscard]] Result<uint32_t> arch_u32(std::string_view suffix) const;

  const gguf::Content& content_;
  GGUFArchitecture arch_;
};

}  // namespace corrin_core::utils
