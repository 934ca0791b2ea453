// The loader interface every model loader offers: load a model named by its
// hub id (fetching its files into the hub cache when needed) or from files
// already on disk, and say what it loads.
//
// A load runs on the caller's thread and returns the pipeline shared behind
// its lock; the engine takes that lock for every step.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "device_map/device_map.h"
#include "kv_cache/locked.h"
#include "paged_attention/cache_engine.h"
#include "pipeline/loaders.h"
#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "topology/isq_names.h"
#include "utils/normal.h"

namespace corrin_core::pipeline {

class Pipeline;

// A loaded model, shared by its holders and locked for each use.
using SharedPipeline = SharedLocked<Pipeline>;

class Loader {
 public:
  virtual ~Loader() = default;

  // Resolves the model's files (revision "main" when none is given) and
  // loads them with load_model_from_path.
  [[nodiscard]] virtual tessra_core::Result<SharedPipeline> load_model_from_hf(
      std::optional<std::string> revision, TokenSource token_source,
      const utils::TryIntoDType& dtype, const tessra_core::Device& device, bool silent,
      DeviceMapSetting mapper, std::optional<IsqType> in_situ_quant,
      std::optional<PagedKvSettings> paged_attn_config) = 0;

  [[nodiscard]] virtual tessra_core::Result<SharedPipeline> load_model_from_path(
      const ModelPaths& paths, const utils::TryIntoDType& dtype, const tessra_core::Device& device,
      bool silent, DeviceMapSetting mapper, std::optional<IsqType> in_situ_quant,
      std::optional<PagedKvSettings> paged_attn_config) = 0;

  virtual std::string get_id() const = 0;
  virtual ModelKind get_kind() const = 0;
};

}  // namespace corrin_core::pipeline
