// Adapter files of a model, and the chat-template location.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/chat_template/records.h"
#include "tessra_core/error.h"

namespace corrin_quant {
// A plain LoRA adapter's adapter_config.json record (quantization package).
struct LoraConfig;
}  // namespace corrin_quant

namespace corrin_core::lora {
// The adapter records of the LoRA package: held here, read there.
struct LoraConfig;
struct Ordering;
struct XLoraConfig;
}  // namespace corrin_core::lora

namespace corrin_core::pipeline {

struct LoraAdapterPaths {
  std::shared_ptr<const corrin_quant::LoraConfig> lora_config;
  std::filesystem::path adapter_path;
};

// The adapter files a model carries: X-LoRA, LoRA, or none.
struct AdapterPaths {
  struct XLora {
    // ((1-based position text, adapter name), config) in the ordering's order.
    std::optional<std::vector<std::pair<std::pair<std::string, std::string>,
                                        std::shared_ptr<const lora::LoraConfig>>>>
        adapter_configs;
    std::optional<std::vector<std::pair<std::string, std::filesystem::path>>> adapter_safetensors;
    std::optional<std::filesystem::path> classifier_path;
    std::shared_ptr<const lora::Ordering> xlora_order;   // null: absent
    std::shared_ptr<const lora::XLoraConfig> xlora_config;  // null: absent
    std::optional<std::map<std::string, std::pair<std::filesystem::path,
                                                  std::shared_ptr<const lora::LoraConfig>>>>
        lora_preload_adapter_info;
  };
  struct Lora {
    std::vector<LoraAdapterPaths> adapters;
  };
  struct None {};
  std::variant<XLora, Lora, None> value = None{};
};

class ModelPaths;

// A model's chat template with its special tokens, from (highest first) the
// processor configuration, the explicit .jinja file, the literal template or
// the model's template file (tokenizer_config.json or a .jinja file), the
// repository's template file, and the user's template file. A result without
// a template is valid: the model then takes prompts only. Reads every file
// afresh on the calling thread.
[[nodiscard]] tessra_core::Result<ChatTemplate> get_chat_template(
    const ModelPaths& paths, const std::optional<std::string>& jinja_explicit,
    const std::optional<std::string>& repo_template_file,
    const std::optional<std::string>& user_template_file,
    std::optional<std::string> literal_template);

}  // namespace corrin_core::pipeline
