// Builds a model stored as GGUF files in a hub repository or a local folder.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corrin_core/corrin.h"
#include "corrin_core/request.h"
#include "corrin_core/token_source.h"
#include "corrin_sdk/model.h"

namespace corrin_core {
// Engine records the builder only passes on.
struct DeviceMapSetting;
struct ModelLoaderConfig;
struct Topology;
}  // namespace corrin_core

namespace corrin_sdk {

class GgufModelBuilder {
 public:
  GgufModelBuilder(std::string model_id, std::vector<std::string> files)
      : model_id(std::move(model_id)), files(std::move(files)) {}

  GgufModelBuilder with_tok_model_id(std::string id) && {
    tok_model_id = std::move(id);
    return std::move(*this);
  }
  GgufModelBuilder with_chat_template(std::string t) && {
    chat_template = std::move(t);
    return std::move(*this);
  }
  GgufModelBuilder with_token_source(corrin_core::pipeline::TokenSource s) && {
    token_source = std::move(s);
    return std::move(*this);
  }

  // Loads the pipeline and starts its engine.
  [[nodiscard]] corrin_core::Result<Model> build() &&;

  // The record a reload of this model would load from.
  corrin_core::ModelLoaderConfig loader_config() const;

  std::string model_id;
  std::vector<std::string> files;
  std::optional<std::string> tok_model_id;
  std::optional<std::string> chat_template;
  corrin_core::pipeline::TokenSource token_source;
  std::optional<std::string> hf_revision;
  std::optional<std::string> jinja_explicit;
  // Null: none. Shared because both are immutable once built.
  std::shared_ptr<const corrin_core::Topology> topology;
  std::optional<std::string> topology_path;
  // Null: automatic mapping for text (4096 tokens, batches of 1).
  std::shared_ptr<const corrin_core::DeviceMapSetting> device_mapping;
  std::optional<std::size_t> prefix_cache_n = 16;
  std::size_t max_num_seqs = 32;
  bool no_kv_cache = false;
  bool with_logging = false;
  bool force_cpu = false;
  bool throughput_logging = false;
  std::optional<corrin_core::SearchEmbeddingModel> search_embedding_model;
  std::optional<std::shared_ptr<const corrin_core::SearchCallback>> search_callback;
  corrin_core::ToolCallbacksWithTools tool_callbacks_with_tools;
};

}  // namespace corrin_sdk
