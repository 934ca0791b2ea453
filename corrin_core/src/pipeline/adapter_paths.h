// The adapter files of a model as the adapter resolution finds them. Apart
// from the rest of the path handling so the loaders' ModelPaths can hold them
// without the loaders and the path handling including each other.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

}  // namespace corrin_core::pipeline
