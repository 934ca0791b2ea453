#include "utils/gguf_metadata.h"

#include <algorithm>
#include <initializer_list>
#include <variant>

#include "utils/log_target.h"

namespace corrin_core::utils {
namespace {

constexpr const char* kLogTarget = "corrin_core::utils::gguf_metadata";
constexpr const char* kNoValue = "Expected `Option<gguf_file::Value>` to contain a value";

Error refuse(const char* type) {
  return Error::msg(std::string("value is not a `") + type + "`");
}

Error key_error(const std::string& key, const std::string& reason) {
  return Error::msg("`" + key + "` `" + reason + "`");
}

template <class E>
Result<std::vector<E>> vec_from_value(const gguf_file::Value& value) {
  const auto* items = std::get_if<gguf_file::Value::Array>(&value.storage());
  if (items == nullptr) return tl::unexpected(refuse("Vec"));
  std::vector<E> out;
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(TRY(TryFromValue<E>::try_from_value(item)));
  return out;
}

}  // namespace

template <>
Result<std::string> TryFromValue<std::string>::try_from_value(const gguf_file::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value.storage())) return *s;
  return tl::unexpected(refuse("String"));
}

template <>
Result<uint32_t> TryFromValue<uint32_t>::try_from_value(const gguf_file::Value& value) {
  if (const auto* v = std::get_if<uint32_t>(&value.storage())) return *v;
  return tl::unexpected(refuse("u32"));
}

template <>
Result<uint64_t> TryFromValue<uint64_t>::try_from_value(const gguf_file::Value& value) {
  auto v = value.to_u64();
  if (!v) return tl::unexpected(refuse("u64"));
  return *v;
}

template <>
Result<float> TryFromValue<float>::try_from_value(const gguf_file::Value& value) {
  if (const auto* v = std::get_if<float>(&value.storage())) return *v;
  return tl::unexpected(refuse("f32"));
}

template <>
Result<std::vector<std::string>> TryFromValue<std::vector<std::string>>::try_from_value(
    const gguf_file::Value& value) {
  return vec_from_value<std::string>(value);
}

template <>
Result<std::vector<float>> TryFromValue<std::vector<float>>::try_from_value(
    const gguf_file::Value& value) {
  return vec_from_value<float>(value);
}

std::string ContentMetadata::key(std::string_view field) const {
  std::string k(path_prefix);
  k += '.';
  k += field;
  return k;
}

template <class T>
Result<T> ContentMetadata::get_value(std::string_view field) const {
  std::string k = key(field);
  auto it = metadata.find(k);
  if (it == metadata.end()) return tl::unexpected(key_error(k, kNoValue));
  auto v = TryFromValue<T>::try_from_value(it->second);
  if (!v) return tl::unexpected(key_error(k, v.error().message()));
  return std::move(*v);
}

template <class T>
Result<std::optional<T>> ContentMetadata::get_option_value(std::string_view field) const {
  std::string k = key(field);
  auto it = metadata.find(k);
  if (it == metadata.end()) return std::optional<T>{};
  auto v = TryFromValue<T>::try_from_value(it->second);
  if (!v) return tl::unexpected(key_error(k, v.error().message()));
  return std::optional<T>(std::move(*v));
}

template Result<std::string> ContentMetadata::get_value<std::string>(std::string_view) const;
template Result<uint32_t> ContentMetadata::get_value<uint32_t>(std::string_view) const;
template Result<uint64_t> ContentMetadata::get_value<uint64_t>(std::string_view) const;
template Result<float> ContentMetadata::get_value<float>(std::string_view) const;
template Result<std::vector<std::string>> ContentMetadata::get_value<std::vector<std::string>>(
    std::string_view) const;
template Result<std::vector<float>> ContentMetadata::get_value<std::vector<float>>(
    std::string_view) const;
template Result<std::optional<std::string>> ContentMetadata::get_option_value<std::string>(
    std::string_view) const;
template Result<std::optional<uint32_t>> ContentMetadata::get_option_value<uint32_t>(
    std::string_view) const;
template Result<std::optional<float>> ContentMetadata::get_option_value<float>(
    std::string_view) const;
template Result<std::optional<std::vector<std::string>>> ContentMetadata::get_option_value<
    std::vector<std::string>>(std::string_view) const;
template Result<std::optional<std::vector<float>>> ContentMetadata::get_option_value<
    std::vector<float>>(std::string_view) const;

Result<void> ContentMetadata::has_required_keys(std::span<const std::string_view> fields) const {
  bool missing = false;
  for (auto field : fields) {
    std::string k = key(field);
    if (!metadata.contains(k)) {
      log_target(kLogTarget)->warn("Expected GGUF metadata to have key: `{}`", k);
      missing = true;
    }
  }
  if (missing) return tl::unexpected(Error::msg("Tokenizer is missing required props"));
  return {};
}

Result<void> ContentMetadata::verify_arch(std::string_view expected) const {
  auto it = metadata.find("general.architecture");
  if (it == metadata.end()) return tl::unexpected(Error::msg(kNoValue));
  auto found = TRY(TryFromValue<std::string>::try_from_value(it->second));
  if (found != expected) {
    return tl::unexpected(Error::msg("Expected `" + std::string(expected) + "` architecture, got `" +
                                     found + "`."));
  }
  return {};
}

// ---- ContentConfig ----

namespace {

Result<std::optional<std::size_t>> config_number(const Metadata& md, const std::string& key) {
  auto it = md.find(key);
  if (it == md.end()) return std::optional<std::size_t>{};
  auto v = it->second.to_u64();
  if (!v) return tl::unexpected(key_error(key, v.error().message()));
  return std::optional<std::size_t>(static_cast<std::size_t>(*v));
}

Result<std::size_t> required_number(const Metadata& md, const std::string& key) {
  auto v = TRY(config_number(md, key));
  if (!v) return tl::unexpected(key_error(key, kNoValue));
  return *v;
}

}  // namespace

Result<ContentConfig> ContentConfig::from_content(const gguf::Content& content) {
  return from_metadata(content.metadata());
}

Result<ContentConfig> ContentConfig::from_metadata(const Metadata& md) {
  auto it = md.find("general.architecture");
  if (it == md.end()) return tl::unexpected(key_error("general.architecture", kNoValue));
  auto arch = it->second.to_string();
  if (!arch) return tl::unexpected(key_error("general.architecture", arch.error().message()));
  const std::string a(*arch);

  ContentConfig c;
  c.max_seq_len_ = TRY(required_number(md, a + ".context_length"));
  c.hidden_size_ = TRY(required_number(md, a + ".embedding_length"));
  c.num_attn_heads_ = TRY(required_number(md, a + ".attention.head_count"));
  c.num_kv_heads_ = TRY(required_number(md, a + ".attention.head_count_kv"));
  c.num_layers_ = TRY(required_number(md, a + ".block_count"));
  c.key_length_ = TRY(config_number(md, a + ".attention.key_length"));
  c.value_length_ = TRY(config_number(md, a + ".attention.value_length"));
  // Every head dimension divides by the head count, so a count of 0 cannot
  // describe a model.
  if (c.num_attn_heads_ == 0) {
    return tl::unexpected(Error::msg("`" + a +
                                     ".attention.head_count` is 0: a model needs at least one "
                                     "attention head"));
  }
  return c;
}

std::size_t ContentConfig::k_head_dim() const {
  return key_length_.value_or(hidden_size_ / num_attn_heads_);
}

std::size_t ContentConfig::v_head_dim() const {
  return value_length_.value_or(hidden_size_ / num_attn_heads_);
}

std::vector<std::size_t> ContentConfig::kv_cache_topology() const {
  std::vector<std::size_t> out(num_layers_);
  for (std::size_t i = 0; i < num_layers_; ++i) out[i] = i;
  return out;
}

AttentionLayerSpec ContentConfig::attention_layer_spec() const {
  return {num_attn_heads_, num_kv_heads_, k_head_dim(), v_head_dim()};
}

std::size_t ContentConfig::kv_cache_elements_per_token() const {
  return 2 * num_kv_heads_ * std::max(k_head_dim(), v_head_dim());
}

// ---- device-map sizing ----

namespace {

// Stored size: whole blocks times bytes per block.
Result<std::size_t> stored_bytes(const gguf::Content& c, const std::string& name) {
  auto info = TRY(c.tensor_info(name));
  uint64_t n = TRY(info.elem_count());
  return static_cast<std::size_t>(n / tessra_core::block_size(info.dtype) *
                                  tessra_core::block_bytes(info.dtype));
}

// Float size: 4 bytes per element whatever the stored type.
Result<std::size_t> float_bytes(const gguf::Content& c, const std::string& name) {
  auto info = TRY(c.tensor_info(name));
  uint64_t n = TRY(info.elem_count());
  return static_cast<std::size_t>(n * 4);
}

Result<std::size_t> sum(const gguf::Content& c, std::string_view prefix,
                        std::initializer_list<const char*> stored,
                        std::initializer_list<const char*> floats) {
  std::size_t total = 0;
  for (const char* n : floats) total += TRY(float_bytes(c, std::string(prefix) + n));
  for (const char* n : stored) total += TRY(stored_bytes(c, std::string(prefix) + n));
  return total;
}

Error no_sizing_rules(GGUFArchitecture arch) {
  return Error::msg("GGUF architecture `" + std::string(gguf::to_string(arch)) +
                    "` has no device-map sizing rules");
}

}  // namespace

Result<uint32_t> GgufDeviceMapLoaderInner::arch_u32(std::string_view suffix) const {
  std::string k = std::string(gguf::to_string(arch_)) + std::string(suffix);
  auto it = content_.metadata().find(k);
  if (it == content_.metadata().end()) return tl::unexpected(key_error(k, kNoValue));
  return it->second.to_u32();
}

Result<std::size_t> GgufDeviceMapLoaderInner::non_mapped_max_act_size_elems(
    std::string_view, const AutoDeviceMapParams&) const {
  return 0;
}

Result<std::size_t> GgufDeviceMapLoaderInner::mapped_max_act_size_elems(
    std::string_view, const AutoDeviceMapParams& params) const {
  const auto* text = std::get_if<AutoDeviceMapParams::Text>(&params.value);
  if (text == nullptr)
    return tl::unexpected(Error::msg("Expected text AutoDeviceMapParams for this model!"));
  std::size_t heads = TRY(arch_u32(".attention.head_count"));
  return heads * text->max_batch_size * std::min<std::size_t>(text->max_seq_len, 1024);
}

Result<std::size_t> GgufDeviceMapLoaderInner::num_layers() const {
  return static_cast<std::size_t>(TRY(arch_u32(".block_count")));
}

Result<std::size_t> GgufDeviceMapLoaderInner::non_mapped_size_in_bytes() const {
  using A = GGUFArchitecture;
  const std::string head =
      content_.has_tensor("output.weight") ? "output.weight" : "token_embd.weight";
  switch (arch_) {
    case A::Llama:
    case A::Mistral3:
    case A::Phi3:
    case A::Qwen2:
    case A::Qwen3:
    case A::Qwen3MoE:
      return TRY(sum(content_, "", {}, {"token_embd.weight", "output_norm.weight"})) +
             TRY(stored_bytes(content_, head));
    case A::Phi2:
    case A::Starcoder2:
      return TRY(sum(content_, "", {"output_norm.bias"}, {"token_embd.weight", "output_norm.weight"})) +
             TRY(stored_bytes(content_, head));
    default:
      return tl::unexpected(no_sizing_rules(arch_));
  }
}

Result<std::size_t> GgufDeviceMapLoaderInner::block0_bytes() const {
  using A = GGUFArchitecture;
  const gguf::Content& c = content_;
  constexpr std::string_view p = "blk.0.";
  auto attn = [&]() {
    return sum(c, p,
               {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"},
               {"attn_norm.weight", "ffn_norm.weight"});
  };
  auto dense = [&]() -> Result<std::size_t> {
    return TRY(attn()) + TRY(sum(c, p, {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}, {}));
  };
  switch (arch_) {
    case A::Llama: {
      std::string k = std::string(gguf::to_string(arch_)) + ".expert_count";
      std::size_t experts = 0;
      if (auto it = c.metadata().find(k); it != c.metadata().end()) {
        auto n = it->second.to_u64();
        if (!n) return tl::unexpected(key_error(k, n.error().message()));
        experts = static_cast<std::size_t>(*n);
      }
      if (experts < 2) return dense();
      std::size_t total = TRY(attn()) + TRY(sum(c, p, {"ffn_gate_inp.weight"}, {}));
      if (c.has_tensor("blk.0.ffn_gate_exps.weight")) {
        total += TRY(sum(c, p,
                         {"ffn_gate_exps.weight", "ffn_down_exps.weight", "ffn_up_exps.weight"}, {}));
      } else {
        for (std::size_t e = 0; e < experts; ++e) {
          const std::string i = std::to_string(e);
          total += TRY(stored_bytes(c, "blk.0.ffn_gate." + i + ".weight"));
          total += TRY(stored_bytes(c, "blk.0.ffn_down." + i + ".weight"));
          total += TRY(stored_bytes(c, "blk.0.ffn_up." + i + ".weight"));
        }
      }
      return total;
    }
    case A::Mistral3:
    case A::Qwen3:
      return dense();
    case A::Qwen2:
      return TRY(dense()) + TRY(sum(c, p, {"attn_q.bias", "attn_k.bias", "attn_v.bias"}, {}));
    case A::Qwen3MoE:
      return TRY(attn()) +
             TRY(sum(c, p, {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"},
                     {}));
    case A::Phi2:
      return sum(c, p,
                 {"attn_norm.bias", "attn_qkv.weight", "attn_output.weight", "ffn_up.weight",
                  "ffn_down.weight"},
                 {"attn_norm.weight"});
    case A::Phi3:
      return sum(c, p, {"attn_qkv.weight", "attn_output.weight", "ffn_up.weight", "ffn_down.weight"},
                 {"attn_norm.weight", "ffn_norm.weight"});
    case A::Starcoder2:
      return sum(c, p,
                 {"attn_norm.bias", "ffn_norm.bias", "attn_q.weight", "attn_q.bias",
                  "attn_k.weight", "attn_k.bias", "attn_v.weight", "attn_v.bias",
                  "attn_output.weight", "attn_output.bias", "ffn_up.weight", "ffn_up.bias",
                  "ffn_down.weight", "ffn_down.bias"},
                 {"attn_norm.weight", "ffn_norm.weight"});
    default:
      return tl::unexpected(no_sizing_rules(arch_));
  }
}

Result<std::vector<std::size_t>> GgufDeviceMapLoaderInner::layer_sizes_in_bytes() const {
  std::size_t per_layer = TRY(block0_bytes());
  std::size_t n = TRY(num_layers());
  return std::vector<std::size_t>(n, per_layer);
}

Result<ContentConfig> GgufDeviceMapLoaderInner::content_config() const {
  return ContentConfig::from_content(content_);
}

Result<std::shared_ptr<const ModelConfigLike>> GgufDeviceMapLoaderInner::model_config(
    std::string_view) const {
  auto cfg = TRY(content_config());
  ModelConfigMetadata m;
  m.max_seq_len = cfg.max_seq_len();
  m.num_layers = cfg.num_layers();
  m.hidden_size = cfg.hidden_size();
  m.num_kv_heads = cfg.num_kv_heads();
  m.num_attn_heads = cfg.num_attn_heads();
  m.k_head_dim = cfg.k_head_dim();
  m.v_head_dim = cfg.v_head_dim();
  return m.as_config();
}

}  // namespace corrin_core::utils
