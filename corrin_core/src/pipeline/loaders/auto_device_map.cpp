#include "pipeline/loaders/auto_device_map.h"

#include <algorithm>

#include <fmt/format.h>

#include "paged_attention/cache_engine.h"
#include "tessra_core/result.h"

namespace corrin_core {

using tessra_core::Error;

std::string_view to_string(NonMappedSubModel m) {
  return m == NonMappedSubModel::Vision ? "vision" : "audio";
}

namespace {

constexpr uint64_t kMiB = 1048576;

// Graphics devices keep the larger of 2% and 512 MiB free.
uint64_t usable(uint64_t avail, Device d) {
  if (d.is_cpu()) return avail;
  uint64_t headroom = std::max<uint64_t>(static_cast<uint64_t>(avail * 0.02), 536870912);
  return avail - std::min(headroom, avail);
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

// The paged cache's budget for mapping: megabyte amounts are capped by what
// the first device has left after the largest activation; a fraction is of
// the device's available memory, less the model and the largest activation.
KvMemoryTarget mapping_budget(const KvMemoryTarget& memory, uint64_t avail, uint64_t max_act,
                              uint64_t total_model_size) {
  const std::size_t room_mb = (avail > max_act ? avail - max_act : 0) / kMiB;
  if (const auto* m = std::get_if<KvMemoryTarget::Megabytes>(&memory.target))
    return {KvMemoryTarget::Megabytes{std::min(m->mb, room_mb)}};
  if (const auto* b = std::get_if<KvMemoryTarget::BestEffort>(&memory.target))
    return {KvMemoryTarget::BestEffort{std::min(b->target_mb, room_mb), b->minimum_mb}};
  if (const auto* u = std::get_if<KvMemoryTarget::Utilization>(&memory.target)) {
    const double bytes = static_cast<double>(u->fraction) * static_cast<double>(avail) -
                         static_cast<double>(sat_add(max_act, total_model_size));
    uint64_t whole = 0;
    if (bytes >= 18446744073709551615.0)
      whole = UINT64_MAX;
    else if (bytes > 0.0)  // NaN stays 0
      whole = static_cast<uint64_t>(bytes);
    return {KvMemoryTarget::Megabytes{whole / kMiB}};
  }
  return memory;
}

// One layer's paged cache in bytes, sized on the first device.
Result<uint64_t> paged_layer_kv_bytes(const AutoDeviceMapInputs& in, const ModelConfigLike& cfg,
                                      std::size_t elem, uint64_t max_act,
                                      const MemoryQuery& memory) {
  if (in.devices.empty())
    return tl::unexpected(
        Error::msg("Automatic device mapping with PagedAttention needs at least one device"));
  if (elem == 0)
    return tl::unexpected(Error::msg(fmt::format(
        "Automatic device mapping with PagedAttention needs an element type with a size, got {}",
        tessra_core::to_string(in.dtype))));
  const PagedKvSettings& paged = *in.paged_attn_config;
  const Device first = in.devices.front();
  const uint64_t avail = usable(TRY(memory(first)).available, first);
  const KvMemoryTarget budget =
      mapping_budget(paged.memory, avail, max_act, in.total_model_size_in_bytes);
  std::vector<std::optional<Device>> layer_devices(in.devices.begin(), in.devices.end());
  const CacheConfig cache = TRY(calculate_cache_config(
      budget, paged.block_size.value_or(32), in.dtype, paged.cache_type, cfg, first, layer_devices,
      /*silent=*/true, in.total_model_size_in_bytes,
      sat_mul(in.params.max_seq_len(), in.params.max_batch_size()), memory));
  // Keys are stored in 16-byte packs.
  const std::size_t x = 16 / elem;
  const uint64_t k_dim = cfg.k_head_dim() / x * x;
  const uint64_t per_token =
      sat_add(sat_mul(cfg.num_kv_heads(), k_dim), sat_mul(cfg.num_kv_heads(), cfg.v_head_dim()));
  return sat_mul(sat_mul(sat_mul(cache.num_gpu_blocks, cache.block_size), per_token), elem);
}

}  // namespace

Result<DeviceMapMetadata> get_device_layers(const AutoDeviceMapInputs& in,
                                            const MemoryQuery& memory) {
  const std::size_t elem = tessra_core::byte_size(in.dtype);
  const uint64_t mapped_act =
      sat_mul(TRY(in.loader->mapped_max_act_size_elems(in.config, in.params)), elem);
  const uint64_t non_mapped_act =
      sat_mul(TRY(in.loader->non_mapped_max_act_size_elems(in.config, in.params)), elem);
  const uint64_t max_act = std::max(mapped_act, non_mapped_act);
  const std::shared_ptr<const ModelConfigLike> cfg = TRY(in.loader->model_config(in.config));
  if (!cfg) return tl::unexpected(Error::msg("The model loader gave no model configuration"));
  uint64_t layer_kv = 0;
  if (in.paged_attn_config) {
    layer_kv = TRY(paged_layer_kv_bytes(in, *cfg, elem, max_act, memory));
  } else {
    layer_kv = sat_mul(sat_mul(sat_mul(in.params.max_batch_size(), in.params.max_seq_len()),
                               sat_add(sat_mul(cfg->num_kv_heads(), cfg->k_head_dim()),
                                       sat_mul(cfg->num_kv_heads(), cfg->v_head_dim()))),
                       elem);
  }

  // (available, device), device list then the CPU, reversed: pop from the back.
  std::vector<std::pair<uint64_t, Device>> avail;
  for (Device d : in.devices) avail.emplace_back(TRY(memory(d)).available, d);
  avail.emplace_back(TRY(memory(Device::cpu())).available, Device::cpu());
  const auto avail_in_order = avail;
  std::reverse(avail.begin(), avail.end());

  std::vector<std::size_t> sizes(in.layer_sizes_in_bytes.rbegin(), in.layer_sizes_in_bytes.rend());

  log_info("Using automatic device mapping parameters: " + to_string(in.params) + ".");
  if (auto subs = in.loader->non_mapped_sub_models()) {
    std::string names;
    for (std::size_t i = 0; i < subs->size(); ++i) {
      if (i) names += ", ";
      names += to_string((*subs)[i]);
    }
    log_info("The following sub-models will not be device mapped and will be loaded on " +
             device_pretty_repr(avail.back().second) + ": " + names);
  }

  DeviceMapMetadata result;
  result.device_layers.emplace();
  if (in.total_model_size_in_bytes == 0) return result;

  uint64_t remaining = in.total_model_size_in_bytes;
  std::size_t ordinal = 0, placed = 0;
  bool on_cpu = false;
  while (remaining != 0) {
    if (avail.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < avail_in_order.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + device_pretty_repr(avail_in_order[i].second) + " (avail: " +
                std::to_string(avail_in_order[i].first / kMiB) + "MB)\"";
      }
      list += "]";
      return tl::unexpected(Error::msg(
          "This model does not fit on the devices " + list + ", and exceeds total capacity by " +
          std::to_string(remaining / kMiB) + "MB. Auto device mapping params: " +
          to_string(in.params)));
    }
    const std::size_t layers_left = in.num_layers > placed ? in.num_layers - placed : 0;
    auto [available, device] = avail.back();
    avail.pop_back();
    const uint64_t cap = usable(available, device);
    uint64_t used, used_no_act, need;
    if (ordinal == 0) {
      need = sat_add(sat_add(remaining, sat_mul(layers_left, layer_kv)), max_act);
      used = sat_add(in.non_mapped_size_in_bytes, max_act);
      used_no_act = in.non_mapped_size_in_bytes;
    } else {
      need = sat_add(sat_add(remaining, sat_mul(layers_left, layer_kv)), mapped_act);
      used = mapped_act;
      used_no_act = 0;
    }
    std::size_t taken = 0;
    if (cap >= need) {
      taken = layers_left;
      remaining = 0;
    } else {
      while (!sizes.empty() && sat_add(sat_add(used, layer_kv), sizes.back()) <= cap) {
        used = sat_add(used, sat_add(layer_kv, sizes.back()));
        used_no_act = sat_add(used_no_act, sizes.back());
        sizes.pop_back();
        ++taken;
      }
      if (taken > 0) remaining = remaining > used_no_act ? remaining - used_no_act : 0;
    }
    if (taken == 0) {
      log_warn("Device " + device_pretty_repr(device) +
               " can fit 0 layers. Consider reducing auto map params from current: " +
               to_string(in.params) + " (ex. reducing max seq len or max num images)");
      ++ordinal;
      continue;
    }
    if (!device.is_cpu()) {
      result.device_layers->push_back({ordinal, taken});
      ++ordinal;
    } else {
      on_cpu = true;
    }
    placed += taken;
  }
  if (in.paged_attn_config && on_cpu) {
    AutoDeviceMapInputs again = in;
    again.paged_attn_config = nullptr;
    return get_device_layers(again, memory);
  }
  return result;
}

}  // namespace corrin_core
