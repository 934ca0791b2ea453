// The settings of a GGUF model load, collected by a builder (new, then at
// most one adapter call, then build) and frozen into a GGUFLoader.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/loaders.h"
#include "pipeline/loaders/loader.h"
#include "topology/topology.h"

namespace corrin_core::pipeline {

struct GGUFModelBuilders;

// The adapter ordering as the builder keeps it: the ordering record of the
// adapter layers and its base model id, the one field the builder reads.
struct AdapterOrdering {
  std::shared_ptr<const lora::Ordering> record;
  std::string base_model_id;
};

// Everything a GGUF load is configured with; the builder and the loader hold
// the same record.
struct GGUFLoaderSettings {
  // Repository (or local folder) of the tokenizer, template and configuration
  // files; also the one whose file list drives file discovery.
  std::optional<std::string> tok_model_id;
  // Repository (or local folder) of the GGUF files.
  std::string quantized_model_id;
  // The GGUF files inside it; several when the model is split into shards.
  std::vector<std::string> quantized_filenames;
  // A chat-template file chosen by the caller (".json" or ".jinja"; other
  // paths are refused when loading, not here).
  std::optional<std::string> chat_template;
  std::optional<std::string> jinja_explicit;
  std::optional<Topology> topology;
  bool no_kv_cache = false;
  std::optional<std::string> xlora_model_id;  // the adapter's id (X-LoRA or LoRA)
  std::optional<AdapterOrdering> order;
  std::optional<std::size_t> tgt_non_granular_index;
  ModelKind kind = ModelKind::Quantized{QuantizedFileKind::Gguf};
};

// A configured GGUF load. Immutable: loading only reads the settings, so one
// loader can load more than once. The models it can build are those of its
// builder table (the built-in one unless another is given).
class GGUFLoader final : public Loader {
 public:
  explicit GGUFLoader(GGUFLoaderSettings settings);
  GGUFLoader(GGUFLoaderSettings settings, std::shared_ptr<const GGUFModelBuilders> builders);

  // Finds the model's files in a local folder, the hub cache or the hub
  // (fetched into the cache), then loads them.
  [[nodiscard]] tessra_core::Result<SharedPipeline> load_model_from_hf(
      std::optional<std::string> revision, TokenSource token_source,
      const utils::TryIntoDType& dtype, const tessra_core::Device& device, bool silent,
      DeviceMapSetting mapper, std::optional<IsqType> in_situ_quant,
      std::optional<PagedKvSettings> paged_attn_config) override;
  // Opens the GGUF files as one model and builds its pipeline.
  [[nodiscard]] tessra_core::Result<SharedPipeline> load_model_from_path(
      const ModelPaths& paths, const utils::TryIntoDType& dtype, const tessra_core::Device& device,
      bool silent, DeviceMapSetting mapper, std::optional<IsqType> in_situ_quant,
      std::optional<PagedKvSettings> paged_attn_config) override;

  // The adapter id when set, else the tokenizer model id when set, else the
  // quantized model id.
  std::string get_id() const override;
  ModelKind get_kind() const override { return settings_.kind; }
  const GGUFLoaderSettings& settings() const { return settings_; }

 private:
  GGUFLoaderSettings settings_;
  std::shared_ptr<const GGUFModelBuilders> builders_;
};

class GGUFLoaderBuilder {
 public:
  // Nothing is validated here; the kind starts as quantized GGUF with no
  // adapter.
  GGUFLoaderBuilder(std::optional<std::string> chat_template, std::optional<std::string> tok_model_id,
                    std::string quantized_model_id, std::vector<std::string> quantized_filenames,
                    std::optional<Topology> topology, bool no_kv_cache,
                    std::optional<std::string> jinja_explicit);

  // An X-LoRA adapter over the quantized model. Without a tokenizer model id
  // the ordering's base model id becomes it (logged at information level).
  GGUFLoaderBuilder&& with_xlora(std::string xlora_model_id, AdapterOrdering order,
                                 bool no_kv_cache,
                                 std::optional<std::size_t> tgt_non_granular_index) &&;
  // A LoRA adapter; the KV cache stays on and no non-granular index is kept.
  GGUFLoaderBuilder&& with_lora(std::string lora_model_id, AdapterOrdering order) &&;

  std::unique_ptr<GGUFLoader> build() &&;

  const GGUFLoaderSettings& settings() const { return settings_; }

 private:
  void with_adapter(std::string xlora_model_id, AdapterOrdering order, bool no_kv_cache,
                    std::optional<std::size_t> tgt_non_granular_index);

  GGUFLoaderSettings settings_;
};

}  // namespace corrin_core::pipeline
