#include "paged_attention/cache_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "utils/log_target.h"

namespace corrin_core {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Shape;
using tessra_core::Tensor;

namespace {

using u128 = unsigned __int128;

std::shared_ptr<spdlog::logger> log() {
  return utils::log_target("corrin_core::paged_attention");
}

std::size_t saturate(u128 v) {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}

// A non-negative float as a count, saturating (NaN gives 0).
std::size_t float_to_count(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551615.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

DType cache_dtype(DType model, KvElementChoice choice) {
  return choice == KvElementChoice::F8E4M3 ? DType::F8E4M3 : model;
}

Result<std::size_t> budget_mb(const KvMemoryTarget& memory, std::size_t e,
                              const ModelConfigLike& config, Device device,
                              const std::vector<std::optional<Device>>& layer_devices,
                              std::optional<std::size_t> assumed_used_bytes,
                              const MemoryQuery& query) {
  if (const auto* m = std::get_if<KvMemoryTarget::Megabytes>(&memory.target)) return m->mb;
  if (const auto* b = std::get_if<KvMemoryTarget::BestEffort>(&memory.target)) {
    if (b->minimum_mb && b->target_mb < *b->minimum_mb)
      return tl::unexpected(Error::msg(fmt::format(
          "Best-effort PagedAttention KV cache target {} MB is below the required minimum {} MB.",
          b->target_mb, *b->minimum_mb)));
    return b->target_mb;
  }
  if (const auto* t = std::get_if<KvMemoryTarget::ContextTokens>(&memory.target)) {
    const u128 bytes = u128{t->tokens} * e * config.num_layers() * config.kv_cache_elements_per_token();
    return saturate(bytes >> 20);
  }
  const float u = std::get<KvMemoryTarget::Utilization>(memory.target).fraction;
  if (layer_devices.empty())
    return tl::unexpected(
        Error::msg("PagedAttention memory utilization needs at least one layer device"));
  std::size_t smallest = std::numeric_limits<std::size_t>::max();
  for (const auto& entry : layer_devices) {
    auto usage = query(entry.value_or(device));
    if (!usage) return tl::unexpected(usage.error());
    const float mib = 1.0f / 1048576.0f;
    const float total = static_cast<float>(usage->total) * mib;
    float used;
    if (assumed_used_bytes) {
      used = std::floor(static_cast<float>(*assumed_used_bytes / layer_devices.size()) * mib);
    } else {
      const uint64_t in_use = usage->total > usage->available ? usage->total - usage->available : 0;
      used = static_cast<float>(in_use) * mib;
    }
    smallest = std::min(smallest, float_to_count(std::max(total * u - used, 0.0f)));
  }
  return smallest;
}

}  // namespace

std::optional<std::size_t> kv_element_size(DType dtype) {
  const std::size_t s = tessra_core::byte_size(dtype);
  if (s == 0) return std::nullopt;
  return s;
}

Result<CacheConfig> calculate_cache_config(
    const KvMemoryTarget& memory, std::optional<std::size_t> block_size, DType dtype,
    KvElementChoice cache_type, const ModelConfigLike& config, Device device,
    const std::vector<std::optional<Device>>& layer_devices, bool silent,
    std::optional<std::size_t> assumed_used_bytes, std::optional<std::size_t> token_cap,
    const MemoryQuery& query) {
  const std::size_t b = block_size.value_or(32);
  if (b != 8 && b != 16 && b != 32)
    return tl::unexpected(Error::msg(fmt::format("Block size must be in {}, got {}", "[8, 16, 32]", b)));

  const DType kv_dtype = cache_dtype(dtype, cache_type);
  const auto elem = kv_element_size(kv_dtype);
  if (!elem)
    return tl::unexpected(Error::msg(fmt::format(
        "PagedAttention KV cache type {} has no element size", tessra_core::to_string(kv_dtype))));
  const std::size_t e = *elem;
  const std::size_t layers = config.num_layers();
  const std::size_t per_token = config.kv_cache_elements_per_token();
  if (layers == 0 || per_token == 0)
    return tl::unexpected(
        Error::msg("PagedAttention needs a model with layers and key/value elements per token"));

  auto budget = budget_mb(memory, e, config, device, layer_devices, assumed_used_bytes, query);
  if (!budget) return tl::unexpected(budget.error());
  std::size_t mb = *budget;

  if (device.is_metal()) {
    const std::size_t tokens = token_cap.value_or(config.max_seq_len());
    const std::size_t cap = saturate((u128{per_token} * tokens * layers * e) >> 20);
    if (cap < mb) {
      if (!silent)
        log()->info("Metal: capping KV cache from {} MB to {} MB ({} tokens).", mb, cap, tokens);
      mb = cap;
    }
  }

  const u128 n128 = ((((u128{mb} << 20) / e) / b) / layers) / per_token;
  const std::size_t n = saturate(n128);
  if (n == 0)
    return tl::unexpected(Error::msg(
        "Num GPU blocks is 0. This means there is not enough memory. Either reduce the memory "
        "amount/utilization/context size or disable PagedAttention."));

  if (!silent) {
    log()->info("Allocating {} MB for PagedAttention KV cache per GPU", mb);
    log()->info("PagedAttention KV cache type is {}", tessra_core::to_string(kv_dtype));
    log()->info("Using PagedAttention with block size {} and {} GPU blocks: available context "
                "length is {} tokens",
                b, n, saturate(u128{n} * b));
  }
  return CacheConfig{config.kv_cache_group_ids(), b, n, cache_type};
}

Result<CacheEngine> CacheEngine::create(const ModelConfigLike& config,
                                        const CacheConfig& cache_config, DType dtype,
                                        Device device,
                                        std::vector<std::optional<Device>> layer_devices) {
  const DType kv_dtype = cache_dtype(dtype, cache_config.cache_type);
  const auto elem = kv_element_size(kv_dtype);
  if (!elem)
    return tl::unexpected(Error::msg(fmt::format(
        "PagedAttention KV cache type {} has no element size", tessra_core::to_string(kv_dtype))));
  const std::size_t x = 16 / *elem;
  const std::size_t N = cache_config.num_gpu_blocks;
  const std::size_t B = cache_config.block_size;

  auto shared = std::make_shared<Shared>();
  const std::size_t layers = std::min(config.num_layers(), layer_devices.size());
  shared->blocks.reserve(layers);
  for (std::size_t i = 0; i < layers; ++i) {
    const Device dev = layer_devices[i].value_or(device);
    const KvLayout layout = config.kv_cache_layout_for_layer(i);
    const std::size_t H = config.num_kv_heads_for_layer(i);
    const std::size_t K = config.k_head_dim_for_layer(i);
    const std::size_t V = config.v_head_dim_for_layer(i);
    Shape key_shape, value_shape;
    if (layout.kind == KvLayout::Kind::Latent) {
      key_shape = Shape{N, B, layout.latent_dim};
      value_shape = Shape{N, B, layout.rope_dim};
    } else if (layout.kind == KvLayout::Kind::HeadMajor && dev.is_cuda()) {
      key_shape = Shape{N, H, B, K};
      value_shape = Shape{N, H, B, K};
    } else {
      key_shape = Shape{N, H, K / x, B, x};
      value_shape = Shape{N, H, V, B};
    }
    auto k = Tensor::empty_impl(key_shape, kv_dtype, dev, false);
    if (!k) return tl::unexpected(k.error());
    auto v = Tensor::empty_impl(value_shape, kv_dtype, dev, false);
    if (!v) return tl::unexpected(v.error());
    shared->blocks.emplace_back(std::move(*k), std::move(*v));
  }
  return CacheEngine(std::move(shared));
}

CacheEngine::Guard CacheEngine::get_kv_cache() const {
  return Guard(kv_cache_->mutex, kv_cache_->blocks);
}

}  // namespace corrin_core
