// Paged key/value cache sizing and allocation: how many blocks of token
// positions fit a memory budget, and the per-layer block tensors allocated
// once at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "device_map/device_util.h"
#include "paged_attention/config.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

// The per-device memory budget of the cache.
struct KvMemoryTarget {
  struct Megabytes {
    std::size_t mb = 0;
  };
  struct BestEffort {
    std::size_t target_mb = 0;
    std::optional<std::size_t> minimum_mb;
  };
  // Fraction of each device's total memory the process may fill, cache included.
  struct Utilization {
    float fraction = 0.0f;
  };
  // Room for that many tokens in every layer.
  struct ContextTokens {
    std::size_t tokens = 0;
  };
  std::variant<Megabytes, BestEffort, Utilization, ContextTokens> target;
};

// Auto keeps the model's element type; F8E4M3 stores 8-bit floats.
enum class KvElementChoice : uint8_t { Auto = 0, F8E4M3 = 1 };

// The paged-attention request the engine's builders hand to a loader.
struct PagedKvSettings {
  std::optional<std::size_t> block_size;  // absent: 32
  KvMemoryTarget memory;
  KvElementChoice cache_type = KvElementChoice::Auto;
};

// The result of sizing.
struct CacheConfig {
  std::vector<uint32_t> kv_cache_group_ids;
  std::size_t block_size = 32;      // 8, 16 or 32
  std::size_t num_gpu_blocks = 0;   // per layer, at least 1
  KvElementChoice cache_type = KvElementChoice::Auto;
};

// The number of cache blocks that fit the budget. `layer_devices`: one entry
// per layer, absent meaning `device`. `assumed_used_bytes` replaces the
// measured usage (over all devices) for Utilization; `token_cap` replaces
// max_seq_len in the Metal cap. `query` reads a device's memory (tests swap it).
[[nodiscard]] Result<CacheConfig> calculate_cache_config(
    const KvMemoryTarget& memory, std::optional<std::size_t> block_size,
    tessra_core::DType dtype, KvElementChoice cache_type, const ModelConfigLike& config,
    tessra_core::Device device, const std::vector<std::optional<tessra_core::Device>>& layer_devices,
    bool silent, std::optional<std::size_t> assumed_used_bytes = std::nullopt,
    std::optional<std::size_t> token_cap = std::nullopt, const MemoryQuery& query = query_memory);

// Element size of `dtype` as the sizing counts it; none for the sub-byte types.
std::optional<std::size_t> kv_element_size(tessra_core::DType dtype);

// The per-layer (key blocks, value blocks) tensors of a paged cache.
class CacheEngine {
 public:
  using KvBlocks = std::vector<std::pair<tessra_core::Tensor, tessra_core::Tensor>>;

  // One pair per layer while below both num_layers and layer_devices' length,
  // uninitialised, on the layer's device (absent: `device`).
  [[nodiscard]] static Result<CacheEngine> create(
      const ModelConfigLike& config, const CacheConfig& cache_config, tessra_core::DType dtype,
      tessra_core::Device device, std::vector<std::optional<tessra_core::Device>> layer_devices);

  // Exclusive access to the block list while the guard lives. Thread-safe;
  // users hold it for a whole forward pass.
  class Guard {
   public:
    KvBlocks& operator*() const { return *blocks_; }
    KvBlocks* operator->() const { return blocks_; }

   private:
    friend class CacheEngine;
    Guard(std::mutex& m, KvBlocks& b) : lock_(m), blocks_(&b) {}
    std::unique_lock<std::mutex> lock_;
    KvBlocks* blocks_;
  };
  Guard get_kv_cache() const;

 private:
  struct Shared {
    std::mutex mutex;
    KvBlocks blocks;
  };
  explicit CacheEngine(std::shared_ptr<Shared> s) : kv_cache_(std::move(s)) {}
  std::shared_ptr<Shared> kv_cache_;
};

}  // namespace corrin_core
