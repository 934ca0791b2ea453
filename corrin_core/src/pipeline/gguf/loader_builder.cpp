#include "pipeline/gguf/loader_builder.h"

#include "utils/log_target.h"

namespace corrin_core::pipeline {

std::string GGUFLoader::get_id() const {
  if (settings_.xlora_model_id) return *settings_.xlora_model_id;
  if (settings_.tok_model_id) return *settings_.tok_model_id;
  return settings_.quantized_model_id;
}

GGUFLoaderBuilder::GGUFLoaderBuilder(std::optional<std::string> chat_template,
                                     std::optional<std::string> tok_model_id,
                                     std::string quantized_model_id,
                                     std::vector<std::string> quantized_filenames,
                                     std::optional<Topology> topology, bool no_kv_cache,
                                     std::optional<std::string> jinja_explicit) {
  settings_.chat_template = std::move(chat_template);
  settings_.tok_model_id = std::move(tok_model_id);
  settings_.quantized_model_id = std::move(quantized_model_id);
  settings_.quantized_filenames = std::move(quantized_filenames);
  settings_.topology = std::move(topology);
  settings_.no_kv_cache = no_kv_cache;
  settings_.jinja_explicit = std::move(jinja_explicit);
}

GGUFLoaderBuilder&& GGUFLoaderBuilder::with_xlora(std::string xlora_model_id, AdapterOrdering order,
                                                  bool no_kv_cache,
                                                  std::optional<std::size_t> tgt_non_granular_index) && {
  settings_.kind = ModelKind::QuantizedAdapter{QuantizedFileKind::Gguf, AdapterKind::XLora};
  with_adapter(std::move(xlora_model_id), std::move(order), no_kv_cache, tgt_non_granular_index);
  return std::move(*this);
}

GGUFLoaderBuilder&& GGUFLoaderBuilder::with_lora(std::string lora_model_id, AdapterOrdering order) && {
  settings_.kind = ModelKind::QuantizedAdapter{QuantizedFileKind::Gguf, AdapterKind::Lora};
  with_adapter(std::move(lora_model_id), std::move(order), false, std::nullopt);
  return std::move(*this);
}

void GGUFLoaderBuilder::with_adapter(std::string xlora_model_id, AdapterOrdering order,
                                     bool no_kv_cache,
                                     std::optional<std::size_t> tgt_non_granular_index) {
  settings_.xlora_model_id = std::move(xlora_model_id);
  settings_.order = std::move(order);
  settings_.no_kv_cache = no_kv_cache;
  settings_.tgt_non_granular_index = tgt_non_granular_index;
  if (!settings_.tok_model_id) {
    const std::string& base = settings_.order->base_model_id;
    utils::log_target("corrin_core::pipeline::gguf")
        ->info("Using adapter base model ID: `{}`", base);
    settings_.tok_model_id = base;
  }
}

std::unique_ptr<GGUFLoader> GGUFLoaderBuilder::build() && {
  return std::make_unique<GGUFLoader>(std::move(settings_));
}

}  // namespace corrin_core::pipeline
